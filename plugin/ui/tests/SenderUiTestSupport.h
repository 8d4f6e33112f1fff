#ifndef PLUGIN_UI_TESTS_SENDERUITESTSUPPORT_H
#define PLUGIN_UI_TESTS_SENDERUITESTSUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/AudioNetSender.h"
#include "plugin/meter/MillisecondClock.h"
#include "testing/plugin/FakeAssemblySender.h"
#include "testing/plugin/MessageLoop.h"

namespace ui_testing {

// A meter clock that stands still: a level given to a view is the level it shows.
class StillClock : public qelm::MillisecondClock {
 public:
  uint32_t getMillisecondCounter() const override { return 5000; }
};

// What the screens' sender told its other subscribers, e.g. "mute 0 1", "info Studio".
class SenderLog : public AudioNetSender::Subscriber {
 public:
  ~SenderLog() override { subscription.unsubscribe(); }
  void streamInfoChanged(const AudioNetSender::StreamInfo& info) override {
    heard.push_back("info " + info.name.toStdString());
  }
  void muteStateChanged(int which, bool muted) override {
    heard.push_back("mute " + std::to_string(which) + (muted ? " 1" : " 0"));
  }
  // Only what came after the replay.
  void clear() { heard.clear(); }
  std::vector<std::string> heard;
};

// Clicks a button as a user would (the click arrives through the message loop).
inline void Click(juce::Button& button) {
  button.triggerClick();
  orvane::testing::PumpMessages();
}

// Text typed into an editor, delivered as the toolkit delivers it (its change message is posted).
inline void Type(juce::TextEditor& editor, const juce::String& text) {
  editor.moveCaretToEnd();
  editor.insertTextAtCaret(text);
  orvane::testing::PumpMessages();
}

inline void Replace(juce::TextEditor& editor, const juce::String& text) {
  editor.setText(text, true);
  orvane::testing::PumpMessages();
}

// The component's bounds within an ancestor.
inline juce::Rectangle<int> BoundsIn(const juce::Component& ancestor, const juce::Component& child) {
  return ancestor.getLocalArea(&child, child.getLocalBounds());
}

}  // namespace ui_testing

#endif
