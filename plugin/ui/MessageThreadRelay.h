#ifndef PLUGIN_UI_MESSAGETHREADRELAY_H
#define PLUGIN_UI_MESSAGETHREADRELAY_H

#include <functional>
#include <map>
#include <mutex>

#include <juce_gui_basics/juce_gui_basics.h>

// Brings a screen's notifications to the message thread. The sender tells its subscribers on
// whatever thread made the change: the host's thread while it prepares the plug-in or restores
// its state, the message thread otherwise. A screen hands each notification here as an update
// of some kind (stream information, listener count, one mute switch...): on the message thread
// it runs at once; on any other thread it is kept as the latest update of its kind, replacing an
// older one not yet run, and one posted call runs every kept update on the message thread.
//
// The posted call holds only a SafePointer to the owning component, so a screen (or the whole
// editor) closed before the call arrives makes it do nothing. An update run at once on the
// message thread drops a kept update of the same kind: it is older.
//
// Threads: relay from any thread; updates run on the message thread only. A kept update must
// not refer to anything that may go before the owner. Ownership: a member of its owner, which it
// must not outlive. Failures: when no message manager exists the kept updates are dropped.
class MessageThreadRelay {
 public:
  using Update = std::function<void()>;

  // Message thread.
  explicit MessageThreadRelay(juce::Component& owner);
  MessageThreadRelay(const MessageThreadRelay&) = delete;
  MessageThreadRelay& operator=(const MessageThreadRelay&) = delete;

  void relay(int kind, Update update);

  // Whether updates wait for the posted call; for tests.
  bool hasPendingUpdates() const;

 private:
  // Message thread: runs every kept update, kinds in ascending order.
  void runPending();

  // Made on the message thread: copying it is safe on any thread, making one is not.
  const juce::Component::SafePointer<juce::Component> owner_;
  mutable std::mutex mutex_;
  std::map<int, Update> pending_;
  bool callPosted_ = false;
};

#endif
