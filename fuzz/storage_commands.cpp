// Runs arbitrary bytes as node-database commands, as a storage session does with what its client
// sends: the input is unflattened into a Message and, whatever its what code, handed to the node
// command handlers of one session ("!SnQ4" flag forms, path patterns and filter archives, queue
// purges, ordered insertion, data trees). A second session then reads the whole tree back.
// Checks: nothing crashes or leaks, the session never holds more nodes than its limit, and the
// node count matches the nodes really below its session node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/iogateway/MessageIOGateway.h"
#include "kit/message/Message.h"
#include "kit/reflector/ReflectServer.h"
#include "kit/reflector/StorageReflectSession.h"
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

 private:
  kit::String hostName_;
};

struct World {
  World() {
    kit::SetConsoleLogLevel(kit::LogLevel::None);
    server.SetLoggingEnabled(false);
    if (server.GetCentralState().AddInt32("!Mns", kNodeLimit).IsError()) std::abort();
    client.SetRef(new FuzzSession("10.0.0.1"));
    reader.SetRef(new FuzzSession("10.0.0.2"));
    if (server.AddNewSession(client).IsError() || server.AddNewSession(reader).IsError()) std::abort();
  }
  ~World() { server.Cleanup(); }

  kit::CompleteSetupSystem setup;
  kit::ReflectServer server;
  kit::Ref<FuzzSession> client;
  kit::Ref<FuzzSession> reader;
};

uint32_t CountBelow(const kit::DataNode& node) {
  uint32_t count = 0;
  if (const kit::DataNodeRefTable* children = node.GetChildren()) {
    for (auto it = children->GetIterator(); it.HasData(); ++it) count += 1 + CountBelow(*it.GetValue());
  }
  return count;
}

void RunAllCommands(FuzzSession& session, const kit::MessageRef& msg) {
  (void)kit::StorageReflectSession::GetSetDataNodeFlagsFromRequest(*msg);
  session.HandleSetDataCommand(*msg);
  session.HandleInsertOrderedDataCommand(msg);
  session.HandleReorderDataCommand(*msg);
  session.HandleGetDataCommand(*msg);
  session.HandleGetDataTreesCommand(*msg);
  session.HandlePurgeResultsCommand(*msg);
  session.HandlePurgeDataTreesCommand(*msg);
  session.HandleRemoveDataCommand(*msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size > 64 * 1024) return 0;
  const kit::MessageRef msg = kit::GetMessageFromPool(data, static_cast<uint32_t>(size));
  if (!msg) return 0;

  FuzzSession& client = *world.client;
  RunAllCommands(client, msg);
  if (client.GetNodeCount() > static_cast<uint32_t>(kNodeLimit)) std::abort();
  if (client.GetNodeCount() != CountBelow(*client.GetSessionNode())) std::abort();

  const kit::MessageRef everything = kit::GetMessageFromPool(kit::STORAGE_COMMAND_GETDATATREES);
  (void)everything->AddString("!SnKy", "/*");
  world.reader->HandleGetDataTreesCommand(*everything);

  // Back to an empty tree and empty queues for the next input.
  (void)client.RemoveDataNodes("*", kit::ConstQueryFilterRef(), true);
  if (client.GetNodeCount() != 0) std::abort();
  client.GetGateway()->GetOutgoingMessageQueue().Clear();
  world.reader->GetGateway()->GetOutgoingMessageQueue().Clear();
  return 0;
}
