#ifndef PLUGIN_UI_TITLECOMPONENT_H
#define PLUGIN_UI_TITLECOMPONENT_H

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

// An editor control under a small title: the label takes a strip of up to 24 pixels at the top,
// starting five pixels left of the control so that the title's text lines up with the control's
// inner text, and the control takes the rest. Message thread only. Owns both.
template <typename Control>
class TitleComponent : public juce::Component {
 public:
  static constexpr int kLabelStripHeight = 24;
  static constexpr int kLabelOutdent = 5;

  TitleComponent() : control_(std::make_unique<Control>()) {
    label_.setJustificationType(juce::Justification::topLeft);
    addAndMakeVisible(label_);
    addAndMakeVisible(*control_);
  }

  juce::Label& getLabel() { return label_; }
  Control& getControl() { return *control_; }

  void resized() override {
    auto area = getLocalBounds();
    const int strip = juce::jmin(area.getHeight(), kLabelStripHeight);
    label_.setBounds(area.getX() - kLabelOutdent, area.getY(), area.getWidth(), strip);
    control_->setBounds(area.withTrimmedTop(strip));
  }

 private:
  juce::Label label_;
  std::unique_ptr<Control> control_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TitleComponent)
};

#endif
