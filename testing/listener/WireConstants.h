#ifndef ORVANE_TESTING_LISTENER_WIRECONSTANTS_H
#define ORVANE_TESTING_LISTENER_WIRECONSTANTS_H

#include <cstddef>
#include <cstdint>

// The numbers of the sender's wire formats as a listener sees them, written down from the
// formats themselves and not taken from the sender's code, so that the wire listener is an
// independent check of the bytes the sender puts on the network.
namespace orvane::wire {

// A four-character code: the first character in the most significant byte.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// Flattened Messages.
inline constexpr uint32_t kMessageProtocolWord = FourCharCode("PM00");
inline constexpr size_t kMessageHeaderSize = 12;
// The smallest entry: name length word, type code, data length.
inline constexpr size_t kMinimumEntrySize = 12;

inline constexpr uint32_t kTypeBool = FourCharCode("BOOL");
inline constexpr uint32_t kTypeInt8 = FourCharCode("BYTE");
inline constexpr uint32_t kTypeInt16 = FourCharCode("SHRT");
inline constexpr uint32_t kTypeInt32 = FourCharCode("LONG");
inline constexpr uint32_t kTypeInt64 = FourCharCode("LLNG");
inline constexpr uint32_t kTypeFloat = FourCharCode("FLOT");
inline constexpr uint32_t kTypeDouble = FourCharCode("DBLE");
inline constexpr uint32_t kTypePoint = FourCharCode("BPNT");
inline constexpr uint32_t kTypeRect = FourCharCode("RECT");
inline constexpr uint32_t kTypeString = FourCharCode("CSTR");
inline constexpr uint32_t kTypeMessage = FourCharCode("MSGG");
inline constexpr uint32_t kTypeRawData = FourCharCode("RAWT");
// Process-local kinds that a sender never puts on the wire.
inline constexpr uint32_t kTypePointer = FourCharCode("PNTR");
inline constexpr uint32_t kTypeTag = FourCharCode("MTAG");

// TCP frames: body size, encoding word, body.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kEncodingPlain = FourCharCode("Enc0");
inline constexpr uint32_t kEncodingZlib9 = FourCharCode("Enc9");

// Node-database commands and results.
inline constexpr uint32_t kCommandSetParameters = FourCharCode("!Pc1");
inline constexpr uint32_t kCommandSetData = FourCharCode("!Pc4");
inline constexpr uint32_t kCommandGetData = FourCharCode("!Pc5");
inline constexpr uint32_t kCommandRemoveData = FourCharCode("!Pc6");
inline constexpr uint32_t kCommandPing = FourCharCode("!Pc9");
inline constexpr uint32_t kResultDataItems = FourCharCode("!Pr2");
inline constexpr uint32_t kResultUnimplemented = FourCharCode("!Pr3");
inline constexpr uint32_t kResultPong = FourCharCode("!Pr5");
inline constexpr uint32_t kResultAccessDenied = FourCharCode("!Pr6");
inline constexpr uint32_t kResultKeepAlive = FourCharCode("!Pr8");

inline constexpr char kFieldKeys[] = "!SnKy";
inline constexpr char kFieldRemovedPaths[] = "!SnRd";
// In '!Pr3' and '!Pr6': the request the server refused.
inline constexpr char kFieldRejected[] = "!Rjct";
inline constexpr char kSubscribePrefix[] = "SUBSCRIBE:";

// The streaming engine's nodes and fields.
inline constexpr char kNodeBase[] = "ansbase";
inline constexpr char kNodeStreams[] = "streams";
inline constexpr char kNodeSubscribers[] = "subs";
inline constexpr char kFieldUdpPort[] = "uuport";
inline constexpr char kFieldSampleType[] = "stp";
inline constexpr char kFieldFramesPerSecond[] = "fps";
inline constexpr char kFieldChannels[] = "nch";
inline constexpr char kFieldTransport[] = "ttp";

// Discovery.
inline constexpr uint16_t kDiscoveryPort = 35122;
inline constexpr char kDiscoveryGroupIPv4[] = "239.255.19.14";
inline constexpr char kDiscoveryGroupIPv6[] = "ff12::a7d1:537:beeb:beeb";
inline constexpr char kFieldServerName[] = "sn";
inline constexpr char kFieldCompatibilityVersion[] = "cv";
inline constexpr char kFieldTcpPort[] = "tcpp";
inline constexpr char kFieldTag[] = "tag";
inline constexpr char kFieldTime[] = "time";

// UDP audio.
inline constexpr size_t kAudioHeaderSize = 16;
inline constexpr size_t kMaxAudioDatagramSize = 1388;
inline constexpr size_t kResendRequestSize = 8;
// A sender keeps its last 100 datagrams for resend requests.
inline constexpr size_t kSenderCacheDatagrams = 100;
inline constexpr uint8_t kTransportUnicastUdp = 1;

}  // namespace orvane::wire

#endif
