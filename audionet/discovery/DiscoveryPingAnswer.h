#ifndef AUDIONET_DISCOVERY_DISCOVERYPINGANSWER_H
#define AUDIONET_DISCOVERY_DISCOVERYPINGANSWER_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/reflector/StorageReflectConstants.h"
#include "kit/support/String.h"

// The discovery exchange as a streaming server answers it: a listener's ping ('!Pc9', with an
// optional "tag", "time" and "flt") becomes a pong ('!Pr5') naming the server and its TCP port.
// A server's IAudioNetDiscoveryServerSessionController answers with AnswerDiscoveryPing.
namespace audionet {

// The node database's ping and pong codes, which discovery datagrams reuse.
using kit::STORAGE_COMMAND_PING;
using kit::STORAGE_RESULT_PONG;

// Fields of the ping and the pong.
inline const kit::String DISCOVERY_NAME_TAG("tag");         // any type, copied to the pong
inline const kit::String DISCOVERY_NAME_TIME("time");       // any type, copied to the pong
inline const kit::String DISCOVERY_NAME_FILTER("flt");      // a QueryFilter archive
inline const kit::String DISCOVERY_NAME_SERVER_NAME("sn");  // string
inline const kit::String DISCOVERY_NAME_COMPATIBILITY_VERSION("cv");  // int32
inline const kit::String DISCOVERY_NAME_TCP_PORT("tcpp");             // int16

// The "cv" every pong carries.
inline constexpr int32_t DISCOVERY_COMPATIBILITY_VERSION = 1;

// Answers a ping: with a '!Pc9' in queryInReplyOut, puts the pong there ("sn" = serverName,
// "cv" = 1, "tcpp" = tcpPort unless it is 0, then the ping's "tag" and "time" fields with all
// their items and types) and returns 0. Returns -1 (queryInReplyOut unchanged) for any other
// what code, when the ping's "flt" filter does not match the pong, or when the pong cannot be
// built. A "flt" archive from which no filter can be built (unknown type, bad fields, nesting
// beyond the factory's bound) is treated as absent.
int64_t AnswerDiscoveryPing(kit::MessageRef& queryInReplyOut, const kit::String& serverName,
                            uint16_t tcpPort);

}  // namespace audionet

#endif
