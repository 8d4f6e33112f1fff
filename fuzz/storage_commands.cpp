// Runs arbitrary bytes as node-database commands, as a storage session does with what its client
// sends. The input is unflattened into a Message and
//   1. handed, whatever its what code, to the node command handlers of one session ("!SnQ4" flag
//      forms, path patterns and filter archives, queue purges, ordered insertion, data trees),
//      after which a second session reads the whole tree back;
//   2. given to a fresh session through its gateway-receiver side, exactly as its client's
//      Message would be (command dispatch, parameters and subscriptions, batches, kicks, user
//      message routing, the flush of change reports), while another session is subscribed,
//      with and without a filter, to every node of every client; then that session detaches.
// Checks: nothing crashes or leaks, a session never holds more nodes than its limit, its node
// count matches the nodes really below its session node, every node's subscriber table holds
// exactly the number of each session's subscriptions that match it, and a detached session
// leaves no count behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
#include "kit/regex/QueryFilter.h"
#include "kit/support/CompleteSetupSystem.h"
#include "kit/support/Log.h"

namespace {

// Bounds the tree a run can grow, so that every input starts from a small one.
constexpr int32_t kNodeLimit = 200;

class FuzzSession : public kit::StorageReflectSession {
 public:
  explicit FuzzSession(const char* hostName) : hostName_(hostName) {
    SetGateway(kit::AbstractMessageIOGatewayRef(new kit::MessageIOGateway()));
  }
  kit::String GenerateHostName(const kit::IPAddress&, const kit::String&) const override {
    return hostName_;
  }
  // What would go to the client is dropped as it comes: no output pass runs here.
  void ClearOutput() { GetGateway()->ClearOutgoingMessages(); }

 private:
  kit::String hostName_;
};

// '!Pc1' subscribing quietly to every client node (a filter on "v" for one of the patterns) and
// to every session node.
kit::MessageRef SubscribeToEverything() {
  const kit::MessageRef request = kit::GetMessageFromPool(kit::STORAGE_COMMAND_SETPARAMETERS);
  const kit::MessageRef filter = kit::GetMessageFromPool(kit::QUERY_FILTER_TYPE_INT32);
  if (!request || !filter || filter->AddString("fn", "v").IsError() ||
      filter->AddInt32("val", 1).IsError() || request->AddBool("SUBSCRIBE:*", true).IsError() ||
      request->AddMessage("SUBSCRIBE:*/*", filter).IsError() ||
      request->AddBool("SUBSCRIBE:/*/*", true).IsError() ||
      request->AddBool("!SnQs", true).IsError()) {
    std::abort();
  }
  return request;
}

struct World {
  World() {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    server.SetLoggingEnabled(false);
    kit::Message& centralState = server.GetCentralState();
    // The client may kick and hand commands to the (absent) factory.
    if (centralState.AddInt32("!Mns", kNodeLimit).IsError() ||
        centralState.AddString("priv3", "10.0.0.1").IsError()) {
      std::abort();
    }
    client.SetRef(new FuzzSession("10.0.0.1"));
    reader.SetRef(new FuzzSession("10.0.0.2"));
    subscriber.SetRef(new FuzzSession("10.0.0.3"));
    if (server.AddNewSession(client).IsError() || server.AddNewSession(reader).IsError() ||
        server.AddNewSession(subscriber).IsError()) {
      std::abort();
    }
    subscriber->CallMessageReceivedFromGateway(SubscribeToEverything());
  }
  ~World() { server.Cleanup(); }

  kit::CompleteSetupSystem setup;
  kit::ReflectServer server;
  kit::Ref<FuzzSession> client;
  kit::Ref<FuzzSession> reader;
  kit::Ref<FuzzSession> subscriber;
};

uint32_t CountBelow(const kit::DataNode& node) {
  uint32_t count = 0;
  if (const kit::DataNodeRefTable* children = node.GetChildren()) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) count += 1 + CountBelow(*it.GetValue());
  }
  return count;
}

// Every node's table names each given session with the number of its matching subscriptions,
// and never names departed.
void CheckSubscriberTables(const kit::DataNode& node, kit::StorageReflectSession* const* sessions,
                           size_t numSessions, uint32_t departed) {
  const kit::ConstRef<kit::SubscriberTable> table =
      kit::DynamicCastRef<kit::SubscriberTable>(node.GetSubscriberTable());
  if (table && table->Get(departed) != nullptr) std::abort();
  for (size_t i = 0; i < numSessions; ++i) {
    const uint32_t expected = sessions[i]->GetSubscriptions().CountMatchingEntries(node, 0);
    const uint32_t* count = table ? table->Get(sessions[i]->GetSessionID()) : nullptr;
    if ((count != nullptr ? *count : 0) != expected) std::abort();
  }
  if (const kit::DataNodeRefTable* children = node.GetChildren()) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) {
      CheckSubscriberTables(*it.GetValue(), sessions, numSessions, departed);
    }
  }
}

void RunNodeCommandHandlers(World& world, const kit::MessageRef& msg) {
  FuzzSession& client = *world.client;
  (void)kit::StorageReflectSession::GetSetDataNodeFlagsFromRequest(*msg);
  client.HandleSetDataCommand(*msg);
  client.HandleInsertOrderedDataCommand(msg);
  client.HandleReorderDataCommand(*msg);
  client.HandleGetDataCommand(*msg);
  client.HandleGetDataTreesCommand(*msg);
  client.HandlePurgeResultsCommand(*msg);
  client.HandlePurgeDataTreesCommand(*msg);
  client.HandleRemoveDataCommand(*msg);
  if (client.GetNodeCount() > static_cast<uint32_t>(kNodeLimit)) std::abort();
  if (client.GetNodeCount() != CountBelow(*client.GetSessionNode())) std::abort();

  const kit::MessageRef everything = kit::GetMessageFromPool(kit::STORAGE_COMMAND_GETDATATREES);
  (void)everything->AddString("!SnKy", "/*");
  world.reader->HandleGetDataTreesCommand(*everything);

  // Back to an empty tree and empty queues for the next part.
  client.PushSubscriptionMessages();
  (void)client.RemoveDataNodes("*", kit::ConstQueryFilterRef(), true);
  if (client.GetNodeCount() != 0) std::abort();
  client.ClearOutput();
  world.reader->ClearOutput();
  world.subscriber->ClearOutput();
}

void RunAsClientMessage(World& world, const kit::MessageRef& msg) {
  // A session of its own per input: parameters and subscriptions start from nothing.
  const kit::Ref<FuzzSession> client(new FuzzSession("10.0.0.1"));
  if (world.server.AddNewSession(client).IsError()) std::abort();
  client->CallMessageReceivedFromGateway(msg);
  if (client->GetNodeCount() > static_cast<uint32_t>(kNodeLimit)) std::abort();
  if (client->GetNodeCount() != CountBelow(*client->GetSessionNode())) std::abort();
  if (client->GetSharedState()->IsDirty()) std::abort();  // every report went out

  kit::StorageReflectSession* const sessions[] = {client.get(), world.subscriber.get(),
                                                  world.client.get(), world.reader.get()};
  CheckSubscriberTables(client->GetSharedState()->GetRoot(), sessions, 4, 0xFFFFFFFFu);

  const uint32_t departed = client->GetSessionID();
  world.server.AddLameDuckSession(client);
  (void)world.server.ClearLameDucks();  // also whoever the input kicked: nobody else owns nodes
  if (client->IsAttachedToServer() || !world.subscriber->IsAttachedToServer()) std::abort();
  kit::StorageReflectSession* const remaining[] = {world.subscriber.get(), world.client.get(),
                                                   world.reader.get()};
  CheckSubscriberTables(world.subscriber->GetSharedState()->GetRoot(), remaining, 3, departed);
  world.client->ClearOutput();
  world.reader->ClearOutput();
  world.subscriber->ClearOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its sessions would flush their last reports at exit through object pools
  // that static destruction has already taken down. Reachable from here, so no leak is reported.
  static World& world = *new World;
  if (size > 64 * 1024) return 0;
  const kit::MessageRef msg = kit::GetMessageFromPool(data, static_cast<uint32_t>(size));
  if (!msg) return 0;
  RunNodeCommandHandlers(world, msg);
  // The dispatch may change the Message (a ping becomes a pong, "session" is rewritten).
  const kit::MessageRef copy = kit::GetMessageFromPool(*msg);
  if (copy) RunAsClientMessage(world, copy);
  return 0;
}
