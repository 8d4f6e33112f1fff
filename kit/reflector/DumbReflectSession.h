#ifndef KIT_REFLECTOR_DUMBREFLECTSESSION_H
#define KIT_REFLECTOR_DUMBREFLECTSESSION_H

#include <cstdint>

#include "kit/message/Message.h"
#include "kit/reflector/AbstractReflectSession.h"

namespace kit {

// The simplest complete session: its client's Messages go to the other sessions of the server,
// and their Messages go to its client, as its three reflect flags say.
class DumbReflectSession : public AbstractReflectSession {
 public:
  // Bits of the reflect flags.
  static constexpr uint32_t kReflectToSelf = 1u << 0;    // own client Messages come back too
  static constexpr uint32_t kClientToOthers = 1u << 1;   // client Messages go to the others
  static constexpr uint32_t kOthersToClient = 1u << 2;   // others' Messages go to the client
  static constexpr uint32_t kDefaultReflectFlags = kClientToOthers | kOthersToClient;

  DumbReflectSession() = default;
  ~DumbReflectSession() override = default;

  // With kClientToOthers: hands msg to every other session (and this one with kReflectToSelf),
  // without the user data; otherwise drops it.
  void MessageReceivedFromGateway(const MessageRef& msg, void* userData) override;
  // Sends msg to the client when it comes from this session itself, or from another session
  // while kOthersToClient is set and the queued output is within the soft limit
  // (SetMaxReflectedOutgoingBytes; beyond it the Message is dropped and counted).
  void MessageReceivedFromSession(AbstractReflectSession& from, const MessageRef& msg,
                                  void* userData) override;

  // Its flags decide: the others with kClientToOthers, itself with kReflectToSelf (at least 1).
  uint32_t GetNumReceiversOfInput(uint32_t numPeerConnections) const override;

  uint32_t GetReflectFlags() const { return reflectFlags_; }
  void SetReflectFlags(uint32_t flags) {
    reflectFlags_ = flags;
    ReflectFlagsChanged();
  }

 protected:
  // Called after SetReflectFlags; the base does nothing.
  virtual void ReflectFlagsChanged() {}

 private:
  uint32_t reflectFlags_ = kDefaultReflectFlags;
};

}  // namespace kit

#endif
