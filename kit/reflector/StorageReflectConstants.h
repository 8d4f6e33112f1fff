#ifndef KIT_REFLECTOR_STORAGEREFLECTCONSTANTS_H
#define KIT_REFLECTOR_STORAGEREFLECTCONSTANTS_H

#include <cstdint>

#include "kit/support/BitChord.h"

namespace kit {

// The node database's wire vocabulary: what codes of client commands and of the server's
// results, and the names of the fields they carry. Four-character codes, first character in
// the most significant byte.

// Client commands.
enum : uint32_t {
  STORAGE_COMMAND_BASE = 0x21506330,               // '!Pc0'
  STORAGE_COMMAND_SETPARAMETERS = 0x21506331,      // '!Pc1'
  STORAGE_COMMAND_GETPARAMETERS = 0x21506332,      // '!Pc2'
  STORAGE_COMMAND_REMOVEPARAMETERS = 0x21506333,   // '!Pc3'
  STORAGE_COMMAND_SETDATA = 0x21506334,            // '!Pc4'
  STORAGE_COMMAND_GETDATA = 0x21506335,            // '!Pc5'
  STORAGE_COMMAND_REMOVEDATA = 0x21506336,         // '!Pc6'
  STORAGE_COMMAND_PURGE_RESULTS = 0x21506337,      // '!Pc7'
  STORAGE_COMMAND_INSERTORDEREDDATA = 0x21506338,  // '!Pc8'
  STORAGE_COMMAND_PING = 0x21506339,               // '!Pc9'
  STORAGE_COMMAND_KICK = 0x2150633A,               // '!Pc:'
  STORAGE_COMMAND_FACTORY_A1 = 0x2150633B,         // '!Pc;'
  STORAGE_COMMAND_FACTORY_A2 = 0x2150633C,         // '!Pc<'
  STORAGE_COMMAND_BATCH = 0x2150633D,              // '!Pc='
  STORAGE_COMMAND_NOOP = 0x2150633E,               // '!Pc>'
  STORAGE_COMMAND_REORDERDATA = 0x2150633F,        // '!Pc?'
  STORAGE_COMMAND_FACTORY_B1 = 0x21506340,         // '!Pc@'
  STORAGE_COMMAND_FACTORY_B2 = 0x21506341,         // '!PcA'
  STORAGE_COMMAND_GETDATATREES = 0x21506343,       // '!PcC'
  STORAGE_COMMAND_PURGE_DATATREES = 0x21506344,    // '!PcD'
  STORAGE_COMMAND_LAST = 0x21506351,               // '!PcQ', the last code reserved for commands
};

// Server results.
enum : uint32_t {
  STORAGE_RESULT_PARAMETERS = 0x21507231,     // '!Pr1'
  STORAGE_RESULT_DATAITEMS = 0x21507232,      // '!Pr2'
  STORAGE_RESULT_UNIMPLEMENTED = 0x21507233,  // '!Pr3'
  STORAGE_RESULT_INDEXUPDATED = 0x21507234,   // '!Pr4'
  STORAGE_RESULT_PONG = 0x21507235,           // '!Pr5'
  STORAGE_RESULT_ACCESSDENIED = 0x21507236,   // '!Pr6'
  STORAGE_RESULT_DATATREES = 0x21507237,      // '!Pr7'
  STORAGE_RESULT_KEEPALIVE = 0x21507238,      // '!Pr8'
};

// Field names of the protocol.
inline constexpr const char* PR_NAME_KEYS = "!SnKy";               // path or name patterns
inline constexpr const char* PR_NAME_FILTERS = "!SnFl";            // filter archives of the keys
inline constexpr const char* PR_NAME_SUBSCRIBE_QUIETLY = "!SnQs";  // '!Pc1': no initial data
inline constexpr const char* PR_NAME_SET_QUIETLY = "!SnQ2";        // '!Pc4': no change reports
inline constexpr const char* PR_NAME_REMOVE_QUIETLY = "!SnQ3";     // '!Pc6': no change reports
inline constexpr const char* PR_NAME_SETDATANODE_FLAGS = "!SnQ4";  // '!Pc4': SetDataNodeFlags
inline constexpr const char* PR_NAME_REMOVED_DATAITEMS = "!SnRd";  // '!Pr2': removed paths
inline constexpr const char* PR_NAME_REJECTED_MESSAGE = "!Rjct";   // '!Pr3', '!Pr6'
inline constexpr const char* PR_NAME_TREE_REQUEST_ID = "!TRid";    // '!PcC', '!Pr7', '!PcD'
inline constexpr const char* PR_NAME_MAXDEPTH = "!MDep";           // '!PcC': subtree depth
inline constexpr const char* PR_NAME_SESSION = "session";          // user messages: sender ID
inline constexpr const char* PR_NAME_PRIVILEGE_BITS = "!Priv";     // parameter: privilege bits
inline constexpr const char* PR_NAME_MAX_UPDATE_MESSAGE_ITEMS = "!MxUp";
inline constexpr const char* PR_NAME_MAX_NODES_PER_SESSION = "!Mns";  // central state and '!Pr1'

// The subtree message of a '!Pr7' data tree.
inline constexpr const char* PR_NAME_TREE_DATA = "data";
inline constexpr const char* PR_NAME_TREE_INDEX = "index";
inline constexpr const char* PR_NAME_TREE_KIDS = "kids";

// Bits of SetDataNodeFlags, the options of a node write.
enum : uint32_t {
  SETDATANODE_FLAG_NO_CREATE = 0,     // a missing node is not created: "Access Denied"
  SETDATANODE_FLAG_NO_OVERWRITE,      // an existing target is not changed: "Access Denied"
  SETDATANODE_FLAG_QUIET,             // no change reports to subscribers
  SETDATANODE_FLAG_ADD_TO_INDEX,      // the target becomes a new ordered child
  SETDATANODE_FLAG_SUPERSEDE,         // the report replaces unsent reports of the same node
  NUM_SETDATANODE_FLAGS
};
using SetDataNodeFlags = BitChord<NUM_SETDATANODE_FLAGS>;

}  // namespace kit

#endif
