#ifndef AUDIONET_COMMON_AUDIONETNAMES_H
#define AUDIONET_COMMON_AUDIONETNAMES_H

#include "kit/support/String.h"

namespace audionet {

// Field and node names shared by the engine's sessions, filters and peers. Inline, so that
// every file that includes this header sees them built before its own statics.
inline const kit::String AUDIONET_NAME_STREAM_ID("sid");                // stream name in uploads
inline const kit::String AUDIONET_NAME_AUDIO_CHUNK("ac");               // one chunk per item
inline const kit::String AUDIONET_NAME_FIRST_FRAME_INDEX("fi");         // frame index of the first chunk
inline const kit::String AUDIONET_NAME_UDP_UNICAST_PORT("uuport");      // listener's UDP port
inline const kit::String AUDIONET_NAME_NODE_PATH("np");                 // subscriber node path
inline const kit::String AUDIONET_NAME_FILTER("flt");                   // a stream's filter tag
inline const kit::String AUDIONET_NODE_BASE("ansbase");                 // root of the engine's nodes
inline const kit::String AUDIONET_NODE_SERVER_DATA("serverdata");       // server metadata
inline const kit::String AUDIONET_NODE_STREAMS("streams");              // published streams
inline const kit::String AUDIONET_NODE_SUBSCRIBERS("subs");             // a listener's subscriptions

}  // namespace audionet

#endif
