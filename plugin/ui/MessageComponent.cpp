/*
 * Builds and runs one banner. The constructor wires the optional action and dismiss buttons to
 * finish, schedules the shadow for a later turn of the message loop and starts a one-second
 * countdown when a timeout is given. Each timer tick lowers remainingSeconds_ and refreshes the
 * dismiss label, and reaching zero reports a dismissal. finish hands the result to every collected
 * result function and, for a dismissal only, runs closeAction. repeat feeds a later showing of the
 * same message into this banner.
 */
#include "plugin/ui/MessageComponent.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/PurpleLookAndFeel.h"

namespace {

const juce::DropShadow kShadow{juce::Colour(0x90000000u), 12, {0, 0}};

constexpr int kTextMargin = 16;
constexpr int kButtonWidth = 90;
constexpr int kTextGap = 10;
constexpr int kButtonMargin = 10;
constexpr int kButtonGap = 10;
constexpr float kTextFontSize = 0.0f;

}  // namespace

MessageComponent::MessageComponent(int kind, const juce::String& text,
                                   const juce::String& actionText, int timeoutSeconds,
                                   bool shadow, ResultFunction resultFunction, bool showDismiss)
    : kind_(kind), text_(text), shadower_(kShadow), remainingSeconds_(timeoutSeconds) {
  // An empty action text leaves the action button hidden, and paint and resized both read that
  // through isVisible.
  if (actionText.isNotEmpty()) {
    actionButton_.setButtonText(actionText);
    actionButton_.onClick = [this] { finish(Result::actionClicked); };
    addAndMakeVisible(actionButton_);
  }
  if (showDismiss) {
    updateDismissText();
    dismissButton_.onClick = [this] { finish(Result::dismissed); };
    addAndMakeVisible(dismissButton_);
  }
  if (shadow) {
    // The owner places the banner in its parent after construction; the shadow follows then.
    juce::Component::SafePointer<MessageComponent> self(this);
    juce::MessageManager::callAsync([self] {
      if (MessageComponent* banner = self.getComponent()) banner->attachShadow();
    });
  }
  setLookAndFeel(&getPurpleLookAndFeel());
  // A timeout of zero or less starts no timer: the banner stays until a button or its owner ends
  // it, and the dismiss label reads plain "Dismiss".
  if (timeoutSeconds > 0) startTimer(kTimerIntervalMs);
  if (resultFunction) resultFunctions_.push_back(std::move(resultFunction));
}

// The shadower leaves this banner in its own destructor, which runs before the component's.
MessageComponent::~MessageComponent() { setLookAndFeel(nullptr); }

void MessageComponent::attachShadow() {
  shadower_.setOwner(this);
  shadowAttached_ = true;
}

void MessageComponent::repeat(int timeoutSeconds, ResultFunction resultFunction) {
  ++repeatCount_;
  // Example: with 2 seconds left, a repeat with 5 gives 5; with 4 left, a repeat with 3 keeps 4.
  remainingSeconds_ = juce::jmax(remainingSeconds_, timeoutSeconds);
  startTimer(kTimerIntervalMs);
  updateDismissText();
  repaint();
  if (resultFunction) resultFunctions_.push_back(std::move(resultFunction));
}

void MessageComponent::finish(Result result) {
  // A result function may close or repeat this banner: work on copies and stop as soon as the
  // banner is gone.
  juce::Component::SafePointer<MessageComponent> self(this);
  const std::vector<ResultFunction> functions = resultFunctions_;
  for (const ResultFunction& function : functions) {
    if (function) function(result);
    if (self == nullptr) return;
  }
  // An action click only reports its result; the banner stays up until it is dismissed or closed
  // from outside.
  if (result != Result::dismissed) return;
  // Deletes this banner: run a copy, not the member that dies with it, and return at once.
  const std::function<void()> close = closeAction;
  if (close) close();
}

void MessageComponent::updateDismissText() {
  dismissButton_.setButtonText(remainingSeconds_ <= 0
                                   ? juce::String("Dismiss")
                                   : "Dismiss [" + juce::String(remainingSeconds_) + "]");
}

void MessageComponent::timerCallback() {
  --remainingSeconds_;
  if (remainingSeconds_ == 0) {
    stopTimer();  // a banner nobody removes counts no further
    finish(Result::dismissed);
    return;
  }
  updateDismissText();
}

juce::String MessageComponent::getDisplayedText() const {
  // Example: a banner shown three times with "Saved" draws "Saved [3 times]".
  if (repeatCount_ <= 1) return text_;
  return text_ + " [" + juce::String(repeatCount_) + " times]";
}

// Kinds 1 to 3 take the palette's status colours; kind 0 and any other value get fixed colours.
juce::Colour MessageComponent::getOutlineColour() const {
  switch (kind_) {
    case 0: return juce::Colour(0xff000000u);
    case 1: return Palette::success;
    case 2: return Palette::warning;
    case 3: return Palette::error;
    default: return juce::Colour(0xffffffffu);
  }
}

void MessageComponent::paint(juce::Graphics& g) {
  const juce::Rectangle<int> bounds = getLocalBounds();
  g.fillAll(Palette::background);

  const int visibleButtons =
      (actionButton_.isVisible() ? 1 : 0) + (dismissButton_.isVisible() ? 1 : 0);
  // Example: 500 wide with both buttons visible: 500 - 32 = 468, minus 180 leaves 288, minus the
  // gap gives text 278 wide; when 10 or less is left the text gets no width.
  const int available =
      juce::jmax(0, bounds.getWidth() - 2 * kTextMargin) - kButtonWidth * visibleButtons;
  const int textWidth = available > kTextGap ? available - kTextGap : 0;
  const juce::Rectangle<int> textArea(bounds.getX() + kTextMargin, bounds.getY() + kTextMargin,
                                      textWidth,
                                      juce::jmax(0, bounds.getHeight() - 2 * kTextMargin));
  g.setColour(Palette::text);
  g.setFont(regularFont(kTextFontSize));
  g.drawFittedText(getDisplayedText(), textArea, juce::Justification::centredLeft, 1);

  g.setColour(getOutlineColour());
  g.drawRect(bounds, 1);
}

void MessageComponent::resized() {
  // Buttons are laid from the right edge inwards: dismiss, a gap, then action, each capped by the
  // width left. Example: 300 wide gives 280 inside, dismiss at the far right, action 100 further
  // left.
  juce::Rectangle<int> inner = getLocalBounds().reduced(kButtonMargin);
  if (dismissButton_.isVisible()) {
    dismissButton_.setBounds(inner.removeFromRight(juce::jmin(inner.getWidth(), kButtonWidth)));
    inner.removeFromRight(juce::jmin(inner.getWidth(), kButtonGap));
  }
  if (actionButton_.isVisible()) {
    actionButton_.setBounds(inner.removeFromRight(juce::jmin(inner.getWidth(), kButtonWidth)));
  }
}
