/*
 * Builds discovery pings and checks the pongs that answer them; each is a single flattened
 * WireMessage. MakePing adds the tag and time fields under the ping command code and flattens the
 * message. ParsePong unflattens the bytes, then checks in turn the what code, the field count, the
 * order of fields with one item each, their types, the compatibility version, the port, and the
 * echoed tag and time. It stops at the first failure with a message in *error, and writes *pong
 * only after every check passes.
 */
#include "testing/listener/DiscoveryMessages.h"

#include "testing/listener/WireConstants.h"

namespace orvane::wire {

std::vector<uint8_t> DiscoveryMessages::MakePing(const std::string& tag, int64_t time) {
  WireMessage ping(kCommandPing);
  (void)ping.AddString(kFieldTag, tag);
  (void)ping.AddInt64(kFieldTime, time);
  return ping.Flatten();
}

bool DiscoveryMessages::ParsePong(const uint8_t* data, size_t size, const std::string& expectedTag,
                                  int64_t expectedTime, DiscoveryPong* pong, std::string* error) {
  WireMessage message;
  std::string why;
  // The reason Unflatten gives is kept in the error so a malformed pong can be told apart from a
  // wrong one.
  if (!WireMessage::Unflatten(data, size, &message, &why)) {
    *error = "pong is not a flattened Message: " + why;
    return false;
  }
  if (message.What() != kResultPong) {
    *error = "pong has what code '" + WireMessage::CodeText(message.What()) + "'";
    return false;
  }
  const auto& fields = message.Fields();
  const char* const order[] = {kFieldServerName, kFieldCompatibilityVersion, kFieldTcpPort,
                               kFieldTag, kFieldTime};
  // The count is checked before the loop, so order[i] is never indexed past its five names.
  if (fields.size() != 5) {
    *error =
        "pong has " + std::to_string(fields.size()) + " fields, expected sn, cv, tcpp, tag, time";
    return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != order[i] || fields[i].ItemCount() != 1) {
      *error = "pong field " + std::to_string(i) + " is [" + fields[i].name + "] with " +
               std::to_string(fields[i].ItemCount()) + " items, expected one [" + order[i] + "]";
      return false;
    }
  }
  DiscoveryPong parsed;
  int16_t port = 0;
  int64_t time = 0;
  // Names and item counts are already known to match here, so a failed lookup means a field of the
  // wrong type. The whole message is dumped into the error to show which one.
  if (!message.FindString(kFieldServerName, &parsed.serverName) ||
      !message.FindInt32(kFieldCompatibilityVersion, &parsed.compatibilityVersion) ||
      !message.FindInt16(kFieldTcpPort, &port) || !message.FindString(kFieldTag, &parsed.tag) ||
      !message.FindInt64(kFieldTime, &time)) {
    *error = "a pong field has the wrong type:\n" + message.ToString();
    return false;
  }
  // Only version 1 is accepted.
  if (parsed.compatibilityVersion != 1) {
    *error = "pong's compatibility version is " + std::to_string(parsed.compatibilityVersion);
    return false;
  }
  // Ports above 32767 travel as the int16 with the same bits.
  parsed.tcpPort = static_cast<uint16_t>(port);
  // 0 is the only port rejected. Negative int16 values map to 32768–65535 and pass; -1 becomes
  // 65535.
  if (parsed.tcpPort == 0) {
    *error = "pong's TCP port is 0";
    return false;
  }
  // The tag and time must equal those of this listener's ping, so a pong that answers another ping
  // is rejected.
  if (parsed.tag != expectedTag || time != expectedTime) {
    *error = "pong echoes tag [" + parsed.tag + "] time " + std::to_string(time) +
             ", the ping sent [" + expectedTag + "] " + std::to_string(expectedTime);
    return false;
  }
  *pong = parsed;
  return true;
}

}  // namespace orvane::wire
