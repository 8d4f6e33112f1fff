#ifndef PLUGIN_UI_MESSAGECOMPONENT_H
#define PLUGIN_UI_MESSAGECOMPONENT_H

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/ui/IconTextButton.h"

// One message banner: a line of text with an outline colour by kind, an optional action button
// and a "Dismiss" button that shows the countdown after which the banner closes itself. Showing
// the same message again counts a repetition on the banner instead of adding one
// (MessageContainer). How the banner ended (action taken, dismissed) goes to its result
// functions, in the order they were given.
//
// closeAction (set by the container) removes and deletes the banner; it runs from inside the
// banner's own button or timer callback, so nothing touches the banner once it has run, and a
// result function may itself close or repeat the banner. The drop shadow is attached on the
// message thread's next turn, only if the banner still exists then. Message thread only.
class MessageComponent : public juce::Component, private juce::Timer {
 public:
  enum class Result { actionClicked = 0, dismissed = 1 };
  using ResultFunction = std::function<void(Result)>;

  static constexpr int kTimerIntervalMs = 1000;

  MessageComponent(int kind, const juce::String& text, const juce::String& actionText,
                   int timeoutSeconds, bool shadow, ResultFunction resultFunction,
                   bool showDismiss);
  ~MessageComponent() override;

  std::function<void()> closeAction;

  // The same message once more: counts it, keeps the longer of the two countdowns, restarts the
  // timer and adds the result function.
  void repeat(int timeoutSeconds, ResultFunction resultFunction);
  // Reports the result to every result function; a dismissal then closes the banner.
  void finish(Result result);
  void updateDismissText();

  void paint(juce::Graphics& g) override;
  void resized() override;
  // One second of the countdown; public so that owners and tests can drive it.
  void timerCallback() override;

  int getKind() const { return kind_; }
  const juce::String& getText() const { return text_; }
  juce::String getActionText() const { return actionButton_.getButtonText(); }
  juce::String getDisplayedText() const;
  int getRemainingSeconds() const { return remainingSeconds_; }
  int getRepeatCount() const { return repeatCount_; }
  bool isCountingDown() const { return isTimerRunning(); }
  bool hasShadow() const { return shadowAttached_; }
  juce::Colour getOutlineColour() const;
  IconTextButton& getActionButton() { return actionButton_; }
  IconTextButton& getDismissButton() { return dismissButton_; }

 private:
  void attachShadow();

  const int kind_;
  const juce::String text_;
  juce::DropShadower shadower_;
  IconTextButton actionButton_;
  IconTextButton dismissButton_;
  int remainingSeconds_;
  int repeatCount_ = 1;
  std::vector<ResultFunction> resultFunctions_;
  bool shadowAttached_ = false;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MessageComponent)
};

#endif
