#ifndef PLUGIN_UI_ICONTEXTBUTTON_H
#define PLUGIN_UI_ICONTEXTBUTTON_H

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

// The text button of every screen: a flat rounded fill in the palette's button colours (by
// state: disabled, down, under the mouse, plain), an optional icon at the left and one line of
// Poppins Regular text. Component name "IconTextButton". Message thread.
class IconTextButton : public juce::Button {
 public:
  IconTextButton();

  // Drawn at the left of the button when set; owned by the button, assigned by its owner.
  std::unique_ptr<juce::Drawable> icon;

  void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                   bool shouldDrawButtonAsDown) override;

  // The fill colour for a state; being disabled wins over being pressed or hovered.
  juce::Colour getFillColour(bool highlighted, bool down) const;
  // Where the icon is drawn (within this box, keeping its proportions) and where the text goes,
  // for the button's current size. Without an icon the text area is the whole button.
  juce::Rectangle<int> getIconArea() const;
  juce::Rectangle<int> getTextArea() const;

 private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(IconTextButton)
};

#endif
