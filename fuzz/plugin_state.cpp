// The plug-in state a host hands back from its session file: verified and unpacked, never read
// past its end. Whatever unpacks packs again into bytes that unpack to the same state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin/PluginStateFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flat::PluginStateT state;
  if (!unpackPluginState(data, size, state)) return 0;
  const std::vector<uint8_t> repacked = packPluginState(state);
  flat::PluginStateT again;
  if (!unpackPluginState(repacked.data(), repacked.size(), again)) std::abort();
  if (again.stream_name != state.stream_name || again.stream_source_id != state.stream_source_id ||
      again.stream_muted != state.stream_muted ||
      again.passthrough_muted != state.passthrough_muted) {
    std::abort();
  }
  return 0;
}
