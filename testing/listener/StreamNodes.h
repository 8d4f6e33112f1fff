#ifndef ORVANE_TESTING_LISTENER_STREAMNODES_H
#define ORVANE_TESTING_LISTENER_STREAMNODES_H

#include <cstdint>
#include <string>
#include <vector>

#include "testing/listener/WireMessage.h"

namespace orvane::wire {

// A published stream as its node describes it.
struct StreamInfo {
  std::string name;
  std::string nodePath;  // /host/session/ansbase/streams/name
  uint32_t sampleType = 0;
  uint32_t framesPerSecond = 0;
  uint8_t channelCount = 0;
  uint8_t transportType = 0;

  // Bytes per frame of the structured sample types; 0 for any other type.
  uint32_t BytesPerFrame() const;
};

// A node-database report ('!Pr2'): the published streams it brings and the stream nodes it says
// are gone. A stream node's path has five clauses (host, session, "ansbase", "streams", name)
// and its payload holds the format as int32 "stp" and "fps" and int8 "nch" and "ttp". Any peer
// of the server may write a node under such a path, so a stream node without its format is set
// aside as unreadable, with the reason, not an error of the report; other nodes in the report
// are passed over. A report that breaks the protocol's own form is an error. Stateless.
class StreamNodes {
 public:
  struct UnreadableStream {
    std::string name;
    std::string nodePath;
    std::string why;
  };
  struct Report {
    std::vector<StreamInfo> streams;
    std::vector<UnreadableStream> unreadableStreams;
    std::vector<std::string> removedStreamPaths;
    uint32_t keptOtherNodes = 0;
  };

  static bool ParseReport(const WireMessage& message, Report* report, std::string* error);
  // The clauses of a node path ("/a/b/c" gives a, b, c); empty clauses are an error.
  static bool SplitPath(const std::string& path, std::vector<std::string>* clauses);
  static bool IsStreamPath(const std::string& path, std::string* streamName);
};

}  // namespace orvane::wire

#endif
