#ifndef PLUGIN_PLUGINSTATEFORMAT_H
#define PLUGIN_PLUGINSTATEFORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/flat/PluginState_generated.h"

// The bytes of the plug-in state the host stores in its session: a flat::PluginState
// FlatBuffer with no file identifier and no size prefix. Plain functions without JUCE, so the
// fuzz build can take them alone.
//
// The host hands back whatever its session file holds: unpackPluginState verifies the whole
// buffer before reading a field and refuses it as a whole when anything is wrong.

namespace plugin_state_format {

// The smallest finished FlatBuffer (root offset, empty vtable, empty table).
inline constexpr size_t kMinimumBufferSize = 12;
inline constexpr size_t kBuilderInitialSize = 1024;
inline constexpr flatbuffers::uoffset_t kVerifierMaxDepth = 64;
inline constexpr flatbuffers::uoffset_t kVerifierMaxTables = 1000000;
// The widest value our tables hold is a double.
inline constexpr uintptr_t kLargestScalarAlignment = 8;

}  // namespace plugin_state_format

// Strings only when not empty, booleans only when true: a fresh state has no fields.
std::vector<uint8_t> packPluginState(const flat::PluginStateT& state);

// False (and state untouched) when the bytes are not a valid flat::PluginState buffer; else
// the fields, absent strings empty and absent booleans false.
bool unpackPluginState(const void* data, size_t size, flat::PluginStateT& state);

// Verifies a FlatBuffer the way the plug-in verifies every one it reads (depth 64, 1,000,000
// tables, alignment checked; nothing under kMinimumBufferSize bytes) and only then hands the
// bytes to read. Bytes that do not start on an 8-byte boundary (a host may hand over a pointer
// into its own session data) are read from an aligned copy, since the tables are read in place.
template <typename VerifyFunction, typename ReadFunction>
bool readVerifiedFlatBuffer(const void* data, size_t size, VerifyFunction&& verifyRoot,
                            ReadFunction&& read) {
  if (data == nullptr || size < plugin_state_format::kMinimumBufferSize) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> aligned;
  if (reinterpret_cast<uintptr_t>(bytes) % plugin_state_format::kLargestScalarAlignment != 0) {
    aligned.assign(bytes, bytes + size);
    bytes = aligned.data();
  }
  flatbuffers::Verifier verifier(bytes, size, plugin_state_format::kVerifierMaxDepth,
                                 plugin_state_format::kVerifierMaxTables, true);
  if (!verifyRoot(verifier)) return false;
  read(bytes);
  return true;
}

#endif
