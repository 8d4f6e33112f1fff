#ifndef AUDIONET_PRIVATE_AUDIONETCOMMANDS_H
#define AUDIONET_PRIVATE_AUDIONETCOMMANDS_H

#include <cstdint>

namespace audionet {

// What codes of the Messages that carry a stream's audio inside the server, and of the events
// its supervisor sends to the server's owner.
enum : uint32_t {
  // "sid" and one or more "ac" chunks; once stamped also "fi" (int64), the stream index of the
  // first chunk's first frame.
  AUDIONET_COMMAND_UPLOADAUDIO = 0x616E7363,          // 'ansc'
  // The same Message back from a filter thread, its "ac" items replaced by the filter's output.
  AUDIONET_COMMAND_UPLOADFILTEREDAUDIO = 0x616E7364,  // 'ansd'
  // A listener's subscriber node was created or changed ('pnsi') or is being removed ('pnsj'):
  // "np" holds its full path.
  AUDIONET_EVENT_SUBSCRIBER_ADDED = 0x706E7369,       // 'pnsi'
  AUDIONET_EVENT_SUBSCRIBER_REMOVED = 0x706E736A,     // 'pnsj'
};

}  // namespace audionet

#endif
