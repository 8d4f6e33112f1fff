#ifndef KIT_SYSTEM_MESSAGETRANSCEIVERCONSTANTS_H
#define KIT_SYSTEM_MESSAGETRANSCEIVERCONSTANTS_H

#include <cstdint>

namespace kit {

// The vocabulary between a MessageTransceiverThread's owner and its internal thread: what codes
// of the owner's commands and of the thread's events, and the names of the fields they carry.
// These Messages carry live objects as tags and never leave the process.

// Field names.
inline constexpr const char* MTT_NAME_PATH = "path";  // string: node-path pattern of the targets
inline constexpr const char* MTT_NAME_MESSAGE = "mssg";            // Message
inline constexpr const char* MTT_NAME_SESSION = "sess";            // tag: a session
inline constexpr const char* MTT_NAME_SOCKET = "sock";             // tag: a Socket
inline constexpr const char* MTT_NAME_HOSTNAME = "host";           // string
inline constexpr const char* MTT_NAME_PORT = "port";               // int16 (a uint16 port)
inline constexpr const char* MTT_NAME_EXPAND_LOCALHOST = "expl";   // bool
inline constexpr const char* MTT_NAME_AUTO_RECONNECT_DELAY = "arcd";       // int64 microseconds
inline constexpr const char* MTT_NAME_MAX_ASYNC_CONNECT_PERIOD = "maxa";   // int64 microseconds
inline constexpr const char* MTT_NAME_IP_ADDRESS_AND_PORT = "iap";  // flattened IPAddressAndPort
inline constexpr const char* MTT_NAME_IP_ADDRESS = "addr";          // flattened IPAddress
inline constexpr const char* MTT_NAME_FACTORY = "fact";            // tag: a session factory
inline constexpr const char* MTT_NAME_DRAIN_TAG = "dtag";          // tag: a DrainTag
inline constexpr const char* MTT_NAME_POLICY_TAG = "ptag";         // tag: a session I/O policy
inline constexpr const char* MTT_NAME_ENCODING = "enco";           // int32: 'Enc0' to 'Enc9'
inline constexpr const char* MTT_NAME_FROM_SESSION = "sfrm";  // string: root path of the session
inline constexpr const char* MTT_NAME_FROM_FACTORY = "fcid";  // int32: ID of the factory

// Commands, owner to internal thread.
enum : uint32_t {
  MTT_COMMAND_SEND_USER_MESSAGE = 0x6D636330,      // 'mcc0'
  MTT_COMMAND_ADD_NEW_SESSION = 0x6D636331,        // 'mcc1'
  MTT_COMMAND_PUT_ACCEPT_FACTORY = 0x6D636332,     // 'mcc2'
  MTT_COMMAND_REMOVE_ACCEPT_FACTORY = 0x6D636333,  // 'mcc3'
  MTT_COMMAND_SET_DEFAULT_PATH = 0x6D636334,       // 'mcc4'
  MTT_COMMAND_NOTIFY_ON_OUTPUT_DRAIN = 0x6D636335,  // 'mcc5'
  MTT_COMMAND_SET_INPUT_POLICY = 0x6D636336,       // 'mcc6'
  MTT_COMMAND_SET_OUTPUT_POLICY = 0x6D636337,      // 'mcc7'
  MTT_COMMAND_REMOVE_SESSIONS = 0x6D636338,        // 'mcc8'
  MTT_COMMAND_SET_OUTGOING_ENCODING = 0x6D636339,  // 'mcc9'
  // 'mcc:' to 'mcc<' have no builder; the supervisor hands them on like 'mcc0'.
  MTT_LAST_DISTRIBUTED_COMMAND = 0x6D63633C,       // 'mcc<'
  MTT_COMMAND_UNUSED = 0x6D63633D,                 // 'mcc=': nobody sends it
};

// Events, internal thread to owner.
enum : uint32_t {
  MTT_EVENT_INCOMING_MESSAGE = 0x6D637230,      // 'mcr0'
  MTT_EVENT_SESSION_ACCEPTED = 0x6D637231,      // 'mcr1'
  MTT_EVENT_SESSION_ATTACHED = 0x6D637232,      // 'mcr2'
  MTT_EVENT_SESSION_CONNECTED = 0x6D637233,     // 'mcr3'
  MTT_EVENT_SESSION_DISCONNECTED = 0x6D637234,  // 'mcr4'
  MTT_EVENT_SESSION_DETACHED = 0x6D637235,      // 'mcr5'
  MTT_EVENT_FACTORY_ATTACHED = 0x6D637236,      // 'mcr6'
  MTT_EVENT_FACTORY_DETACHED = 0x6D637237,      // 'mcr7'
  MTT_EVENT_OUTPUT_QUEUES_DRAINED = 0x6D637238,  // 'mcr8'
  MTT_EVENT_SERVER_EXITED = 0x6D637239,         // 'mcr9'
  MTT_EVENT_UNUSED = 0x6D63723A,                // 'mcr:': nobody sends it
};

}  // namespace kit

#endif
