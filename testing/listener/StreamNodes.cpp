/*
 * Reads a node-database report into stream descriptions. Each field is sorted into a published
 * stream, an unreadable stream node, a removed stream path or some other node. ParseReport tells
 * stream nodes by their path through IsStreamPath, which builds on SplitPath. BytesPerFrame turns
 * a stream's sample type and channel count into its frame size.
 */
#include "testing/listener/StreamNodes.h"

#include "testing/listener/WireConstants.h"

namespace orvane::wire {

// Example: kTypeInt16 with 2 channels gives 2 * 2 = 4 bytes. A type not listed in the switch gives
// 0 whatever the channel count.
uint32_t StreamInfo::BytesPerFrame() const {
  uint32_t sampleSize = 0;
  switch (sampleType) {
    case kTypeInt8:
      sampleSize = 1;
      break;
    case kTypeInt16:
      sampleSize = 2;
      break;
    case kTypeInt32:
    case kTypeFloat:
      sampleSize = 4;
      break;
    case kTypeInt64:
    case kTypeDouble:
      sampleSize = 8;
      break;
    default:
      return 0;
  }
  return sampleSize * channelCount;
}

bool StreamNodes::SplitPath(const std::string& path, std::vector<std::string>* clauses) {
  clauses->clear();
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  // A trailing slash, a doubled slash or a lone "/" leaves an empty clause (end == start) and
  // fails. "/a/b" gives a, then b.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end == start) return false;
    clauses->push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !clauses->empty();
}

bool StreamNodes::IsStreamPath(const std::string& path, std::string* streamName) {
  std::vector<std::string> clauses;
  // Host and session (clauses 0 and 1) may be anything: "/h/s/ansbase/streams/mic" gives mic.
  if (!SplitPath(path, &clauses) || clauses.size() != 5) return false;
  if (clauses[2] != kNodeBase || clauses[3] != kNodeStreams) return false;
  *streamName = clauses[4];
  return true;
}

bool StreamNodes::ParseReport(const WireMessage& message, Report* report, std::string* error) {
  if (message.What() != kResultDataItems) {
    *error = "not a data report: what code '" + WireMessage::CodeText(message.What()) + "'";
    return false;
  }
  // The report is built here and moved out only on success, so *report is left untouched when the
  // report is an error.
  Report parsed;
  for (const WireMessage::Field& field : message.Fields()) {
    std::string name;
    if (field.name == kFieldRemovedPaths) {
      if (field.typeCode != kTypeString) {
        *error = "removed-node list is not a string field";
        return false;
      }
      for (const std::string& path : field.strings)
        if (IsStreamPath(path, &name)) parsed.removedStreamPaths.push_back(path);
      continue;
    }
    if (field.typeCode != kTypeMessage) {
      *error = "report field [" + field.name + "] is not a Message field";
      return false;
    }
    if (!IsStreamPath(field.name, &name)) {
      ++parsed.keptOtherNodes;
      continue;
    }
    if (field.messages.empty()) {
      parsed.unreadableStreams.push_back(
          {name, field.name, "stream node [" + field.name + "] without payload"});
      continue;
    }
    // A node changed several times before the report holds one item per change: the last counts.
    const WireMessage& node = field.messages.back();
    StreamInfo info;
    info.name = name;
    info.nodePath = field.name;
    int32_t sampleType = 0;
    int32_t framesPerSecond = 0;
    int8_t channels = 0;
    int8_t transport = 0;
    // Any of the four format fields missing sets the node aside with a full dump of its payload,
    // and the report goes on.
    if (!node.FindInt32(kFieldSampleType, &sampleType) ||
        !node.FindInt32(kFieldFramesPerSecond, &framesPerSecond) ||
        !node.FindInt8(kFieldChannels, &channels) || !node.FindInt8(kFieldTransport, &transport)) {
      parsed.unreadableStreams.push_back(
          {name, field.name,
           "stream node [" + field.name + "] lacks its format fields:\n" + node.ToString()});
      continue;
    }
    // The signed wire values are cast bit for bit into the unsigned fields.
    info.sampleType = static_cast<uint32_t>(sampleType);
    info.framesPerSecond = static_cast<uint32_t>(framesPerSecond);
    info.channelCount = static_cast<uint8_t>(channels);
    info.transportType = static_cast<uint8_t>(transport);
    parsed.streams.push_back(info);
  }
  *report = std::move(parsed);
  return true;
}

}  // namespace orvane::wire
