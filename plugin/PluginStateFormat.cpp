/*
 * Turns the plug-in state the host stores into FlatBuffer bytes and back again. Packing creates
 * the strings before it opens the table builder, because FlatBuffers cannot build a string while a
 * table is under construction. Unpacking goes through readVerifiedFlatBuffer and fills a fresh
 * object before moving it into the caller's state, so a refused buffer leaves that state
 * untouched.
 */
#include "plugin/PluginStateFormat.h"

#include <string>
#include <utility>

std::vector<uint8_t> packPluginState(const flat::PluginStateT& state) {
  flatbuffers::FlatBufferBuilder builder(plugin_state_format::kBuilderInitialSize);
  flatbuffers::Offset<flatbuffers::String> name;
  flatbuffers::Offset<flatbuffers::String> sourceId;
  // An empty string gets no offset, so the field is left absent and reads back as empty.
  if (!state.stream_name.empty()) name = builder.CreateString(state.stream_name);
  if (!state.stream_source_id.empty()) sourceId = builder.CreateString(state.stream_source_id);

  flat::PluginStateBuilder table(builder);
  if (!name.IsNull()) table.add_stream_name(name);
  if (!sourceId.IsNull()) table.add_stream_source_id(sourceId);
  // The builder leaves values equal to the schema default out: false is never written.
  if (state.stream_muted) table.add_stream_muted(true);
  if (state.passthrough_muted) table.add_passthrough_muted(true);
  builder.Finish(table.Finish());

  const uint8_t* bytes = builder.GetBufferPointer();
  // The bytes are copied out because the builder's buffer is freed when the builder goes out of
  // scope.
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

bool unpackPluginState(const void* data, size_t size, flat::PluginStateT& state) {
  return readVerifiedFlatBuffer(
      data, size, [](flatbuffers::Verifier& verifier) { return flat::VerifyPluginStateBuffer(verifier); },
      [&state](const uint8_t* bytes) {
        const flat::PluginState* root = flat::GetPluginState(bytes);
        flat::PluginStateT unpacked;
        // An absent string gives a null pointer here, which reads back as the empty string.
        unpacked.stream_name = root->stream_name() ? root->stream_name()->str() : std::string();
        unpacked.stream_source_id =
            root->stream_source_id() ? root->stream_source_id()->str() : std::string();
        unpacked.stream_muted = root->stream_muted();
        unpacked.passthrough_muted = root->passthrough_muted();
        state = std::move(unpacked);
      });
}
