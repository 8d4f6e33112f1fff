#ifndef KIT_REFLECTOR_TESTS_STORAGESESSIONTESTSUPPORT_H
#define KIT_REFLECTOR_TESTS_STORAGESESSIONTESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/IPAddress.h"
#include "kit/support/String.h"

namespace kit::storage_testing {

// A storage session whose client is the test: Command hands it a Message exactly as its gateway
// hands it what the client sends (the command, then the flush of the change reports), and what
// it would send stays in its gateway's outgoing queue, which has no connection when the session
// runs in-process.
class TestStorageSession : public StorageReflectSession {
 public:
  // An empty host name keeps the one the server gives (the peer's address).
  explicit TestStorageSession(const char* hostName = "") : hostName_(hostName) {
    if (!hostName_.IsEmpty()) SetGateway(AbstractMessageIOGatewayRef(new MessageIOGateway()));
  }

  String GenerateHostName(const IPAddress& address, const String& defaultHostName) const override {
    return hostName_.IsEmpty() ? StorageReflectSession::GenerateHostName(address, defaultHostName)
                               : hostName_;
  }

  // Runs one command as if its client had sent it.
  void Command(const MessageRef& msg) { CallMessageReceivedFromGateway(msg, nullptr); }

  // What the session has queued for its client since the last call, oldest first.
  std::vector<MessageRef> TakeSent() {
    std::vector<MessageRef> sent;
    if (!GetGateway()) return sent;
    for (const MessageRef& msg : GetGateway()->GetOutgoingMessageQueue()) sent.push_back(msg);
    GetGateway()->ClearOutgoingMessages();
    return sent;
  }

 private:
  String hostName_;
};

// A command with string "!SnKy" items.
inline MessageRef MakeCommand(uint32_t what, std::initializer_list<const char*> keys = {}) {
  MessageRef msg = GetMessageFromPool(what);
  for (const char* key : keys) EXPECT_TRUE(msg->AddString(PR_NAME_KEYS, key).IsOK());
  return msg;
}

// A payload with an int32 field "v".
inline MessageRef MakePayload(int32_t value) {
  MessageRef msg = GetMessageFromPool(1);
  EXPECT_TRUE(msg->AddInt32("v", value).IsOK());
  return msg;
}

// Puts a node holding v = value at path under root (its parent there already), as a test's tree
// without a server is built.
inline void PutNode(const DataNodeRef& root, const std::string& path, int32_t value) {
  const size_t slash = path.rfind('/');
  DataNode* parent = slash == std::string::npos
                         ? root.get()
                         : root->GetDescendant(path.substr(0, slash).c_str()).get();
  ASSERT_NE(parent, nullptr) << path;
  const DataNodeRef node = ObtainPooledDataNode(
      String(slash == std::string::npos ? path.c_str() : path.substr(slash + 1).c_str()),
      MakePayload(value));
  ASSERT_TRUE(parent->PutChild(node, nullptr, nullptr).IsOK());
}

inline std::vector<std::string> FieldNamesOf(const Message& msg) {
  std::vector<std::string> names;
  for (MessageFieldNameIterator it(msg); it.HasData(); ++it)
    names.push_back(it.GetFieldName().StdString());
  return names;
}

inline std::vector<std::string> StringsOf(const Message& msg, const char* field) {
  std::vector<std::string> items;
  const String* item = nullptr;
  for (uint32_t i = 0; msg.FindString(field, i, item).IsOK(); ++i)
    items.push_back(item->StdString());
  return items;
}

// The archive of a filter that accepts payloads whose int32 field compares with value by op.
inline MessageRef Int32FilterArchive(const char* field, uint8_t op, int32_t value) {
  MessageRef archive = GetMessageFromPool(QUERY_FILTER_TYPE_INT32);
  EXPECT_TRUE(archive->AddString("fn", field).IsOK());
  EXPECT_TRUE(archive->AddInt32("val", value).IsOK());
  EXPECT_TRUE(archive->AddInt8("op", static_cast<int8_t>(op)).IsOK());
  return archive;
}

}  // namespace kit::storage_testing

#endif
