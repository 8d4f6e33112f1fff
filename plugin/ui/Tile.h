#ifndef PLUGIN_UI_TILE_H
#define PLUGIN_UI_TILE_H

#include <juce_gui_basics/juce_gui_basics.h>

// One of the dashboard's tiles: a rounded card with a title strip (title at its top left) over a
// body, and a button along the bottom edge when the button has a text. Subclasses fill the body:
// InfoTile draws a value over its unit, MeterTile shows a level meter and a mute toggle.
// Message thread only.
class Tile : public juce::Component {
 public:
  // The tile's bottom button: a line along its top edge, filled while on (pressed or toggled
  // on), with a light spaced-out text that reads the on-text while on, when there is one.
  class TileButton : public juce::Button {
   public:
    TileButton();

    void setOnText(const juce::String& newOnText);
    const juce::String& getOnText() const { return onText_; }
    // The text shown in the given state.
    juce::String getShownText(bool on) const;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

   private:
    juce::String onText_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TileButton)
  };

  // The title strip's height; the rest of the tile is the body.
  static constexpr float kTitleStripHeight = 34.0f;

  Tile();
  ~Tile() override;

  void setTitle(const juce::String& title);

  TileButton& getButton() { return button_; }
  const TileButton& getButton() const { return button_; }
  juce::Label& getTitleLabel() { return titleLabel_; }

  void paint(juce::Graphics& g) override;
  void resized() override;

 protected:
  // Where the tile's value (an InfoTile's text, a MeterTile's meter) goes, clear of the title
  // and of the bottom button's room.
  juce::Rectangle<float> getValueArea() const;

 private:
  TileButton button_;
  juce::Label titleLabel_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Tile)
};

#endif
