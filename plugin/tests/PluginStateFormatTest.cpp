/*
 * Checks the FlatBuffers PluginState written by packPluginState in two ways: the flatc tool
 * decodes the bytes to exact JSON, and unpackPluginState reads them back into a PluginStateT.
 * Before each unpack the target is pre-filled with different values, so a field that unpack fails
 * to overwrite would show. The remaining tests feed unpackPluginState bad input: null, empty, cut
 * short, random, or with a damaged string length. Each must be refused, and a refused call must
 * leave the target unchanged. The last test shows that bytes starting at an odd address are still
 * read.
 */
#include "plugin/PluginStateFormat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/tests/FlatcJson.h"

namespace {

// Whether the table holds the field at all (not just its default value).
template <typename Root>
bool hasField(const Root* root, flatbuffers::voffset_t field) {
  // Generated tables derive from flatbuffers::Table, so this cast reaches CheckField. CheckField
  // looks only at the vtable slot, so a scalar that was not written reports false even though its
  // accessor would return the default.
  return reinterpret_cast<const flatbuffers::Table*>(root)->CheckField(field);
}

flat::PluginStateT makeState(const std::string& name, const std::string& sourceId, bool streamMuted,
                             bool passthroughMuted) {
  flat::PluginStateT state;
  state.stream_name = name;
  state.stream_source_id = sourceId;
  state.stream_muted = streamMuted;
  state.passthrough_muted = passthroughMuted;
  return state;
}

// This strips every whitespace character, including those inside JSON strings, so "Living room" is
// compared as "Livingroom".
std::string withoutSpaces(std::string text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') kept += c;
  }
  return kept;
}

TEST(PluginStateFormatTest, FlatcReadsTheFieldsWeWrote) {
  const std::vector<uint8_t> bytes =
      packPluginState(makeState("Living room", "5f0c9d1e-4b7a-4c55-9c1f-2f6a0d8e7b31", true, true));
  std::string failure;
  const std::string json = withoutSpaces(decodeWithFlatc("PluginState", bytes, &failure));
  ASSERT_TRUE(failure.empty()) << failure;
  // The name appears without its space because of withoutSpaces. Fields are listed in the order
  // flatc prints them.
  EXPECT_EQ(json,
            "{\"stream_name\":\"Livingroom\",\"stream_source_id\":"
            "\"5f0c9d1e-4b7a-4c55-9c1f-2f6a0d8e7b31\",\"stream_muted\":true,"
            "\"passthrough_muted\":true}");
}

TEST(PluginStateFormatTest, FreshStateHasNoBooleanFields) {
  const flat::PluginStateT fresh = makeState("Studio", "id-1", false, false);
  const std::vector<uint8_t> bytes = packPluginState(fresh);
  std::string failure;
  const std::string json = withoutSpaces(decodeWithFlatc("PluginState", bytes, &failure));
  ASSERT_TRUE(failure.empty()) << failure;
  // Two false booleans equal the schema default, so the packed buffer leaves them out and only the
  // two strings appear in the JSON.
  EXPECT_EQ(json, "{\"stream_name\":\"Studio\",\"stream_source_id\":\"id-1\"}");

  const flat::PluginState* root = flat::GetPluginState(bytes.data());
  EXPECT_FALSE(hasField(root, flat::PluginState::VT_STREAM_MUTED));
  EXPECT_FALSE(hasField(root, flat::PluginState::VT_PASSTHROUGH_MUTED));

  // The target starts with both flags true, so a pass proves that unpack sets absent fields to
  // false rather than keeping what was there.
  flat::PluginStateT restored = makeState("x", "y", true, true);
  ASSERT_TRUE(unpackPluginState(bytes.data(), bytes.size(), restored));
  EXPECT_FALSE(restored.stream_muted);
  EXPECT_FALSE(restored.passthrough_muted);
}

TEST(PluginStateFormatTest, EmptyStateIsTheSmallestBufferAndHasNoFields) {
  const std::vector<uint8_t> bytes = packPluginState(flat::PluginStateT{});
  // With nothing set, the buffer holds only the root table, and its size is the smallest one the
  // format accepts.
  EXPECT_EQ(bytes.size(), plugin_state_format::kMinimumBufferSize);
  std::string failure;
  EXPECT_EQ(withoutSpaces(decodeWithFlatc("PluginState", bytes, &failure)), "{}") << failure;
}

TEST(PluginStateFormatTest, RoundTripsEveryCombination) {
  struct Case {
    const char* name;
    flat::PluginStateT state;
  };
  const Case cases[] = {
      {"all set", makeState("Mix bus", "abc", true, false)},
      {"only passthrough muted", makeState("", "", false, true)},
      {"empty name, id set", makeState("", "id", false, false)},
      {"non-ASCII name", makeState("Régie \xE2\x99\xAA", "id", true, true)},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = packPluginState(c.state);
    // Starting from "old" shows that empty strings in the packed state really overwrite the target
    // instead of being skipped.
    flat::PluginStateT restored = makeState("old", "old", true, true);
    ASSERT_TRUE(unpackPluginState(bytes.data(), bytes.size(), restored)) << c.name;
    EXPECT_EQ(restored.stream_name, c.state.stream_name) << c.name;
    EXPECT_EQ(restored.stream_source_id, c.state.stream_source_id) << c.name;
    EXPECT_EQ(restored.stream_muted, c.state.stream_muted) << c.name;
    EXPECT_EQ(restored.passthrough_muted, c.state.passthrough_muted) << c.name;
  }
}

TEST(PluginStateFormatTest, ElevenBytesAreRefused) {
  std::vector<uint8_t> bytes = packPluginState(flat::PluginStateT{});
  // An empty state's buffer cut to 11 bytes must fail without any field of the target being
  // touched.
  bytes.resize(11);
  flat::PluginStateT state = makeState("kept", "kept", true, false);
  EXPECT_FALSE(unpackPluginState(bytes.data(), bytes.size(), state));
  EXPECT_EQ(state.stream_name, "kept");  // nothing partly applied
  EXPECT_TRUE(state.stream_muted);
}

TEST(PluginStateFormatTest, EmptyAndNullBuffersAreRefused) {
  flat::PluginStateT state;
  EXPECT_FALSE(unpackPluginState(nullptr, 0, state));
  const uint8_t one = 0;
  // A non-null pointer with size 0 must be refused just as a null pointer is.
  EXPECT_FALSE(unpackPluginState(&one, 0, state));
}

TEST(PluginStateFormatTest, RandomBuffersAreRefused) {
  // The fixed seed makes all 2000 buffers, each 0 to 256 bytes long, the same on every run.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 256);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(length(random));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(random));
    flat::PluginStateT state;
    EXPECT_FALSE(unpackPluginState(bytes.data(), bytes.size(), state)) << "buffer " << i;
  }
}

TEST(PluginStateFormatTest, TruncatedOrDamagedStatesAreRefused) {
  const std::vector<uint8_t> good = packPluginState(makeState("Living room", "id-42", true, true));
  // Every prefix of a good buffer, from 0 bytes up to one byte short, must be refused.
  for (size_t size = 0; size < good.size(); ++size) {
    flat::PluginStateT state;
    EXPECT_FALSE(unpackPluginState(good.data(), size, state)) << "first " << size << " bytes";
  }
  // A string whose length runs past the end of the buffer.
  std::vector<uint8_t> damaged = good;
  const flat::PluginState* root = flat::GetPluginState(damaged.data());
  const auto* name = root->stream_name();
  ASSERT_NE(name, nullptr);
  // A FlatBuffers string pointer points at its uint32 length prefix, so this is the prefix's
  // offset inside the buffer.
  const size_t lengthOffset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(name) - damaged.data());
  // The length is little-endian, so byte 3 is its highest byte. Writing 0x7f there makes the
  // length at least 0x7f000000, far past the end of the buffer.
  damaged[lengthOffset + 3] = 0x7f;
  flat::PluginStateT state;
  EXPECT_FALSE(unpackPluginState(damaged.data(), damaged.size(), state));
}

}  // namespace

namespace {

TEST(PluginStateFormatTest, BytesThatDoNotStartAlignedAreReadToo) {
  const std::vector<uint8_t> packed = packPluginState(makeState("Hall", "id-7", true, false));
  for (size_t shift = 1; shift < 8; ++shift) {
    // Vector storage comes suitably aligned from the allocator. Putting 1 to 7 filler bytes in
    // front therefore moves the packed bytes off their alignment.
    std::vector<uint8_t> storage(shift, 0xee);
    storage.insert(storage.end(), packed.begin(), packed.end());
    flat::PluginStateT state;
    // Only packed.size() is passed, so the filler bytes are never part of the buffer being read.
    ASSERT_TRUE(unpackPluginState(storage.data() + shift, packed.size(), state)) << shift;
    EXPECT_EQ(state.stream_name, "Hall");
    EXPECT_TRUE(state.stream_muted);
  }
}

}  // namespace
