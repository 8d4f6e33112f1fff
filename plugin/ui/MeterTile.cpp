/*
 * Sets the tile's button up as a mute toggle that reports through onMuteToggled, and keeps the
 * meter view inset within the tile's value area.
 */
#include "plugin/ui/MeterTile.h"

namespace {

constexpr const char* kMuteText = "MUTE";
constexpr const char* kMutedText = "MUTED";
constexpr float kMeterSideInset = 21.0f;
constexpr float kMeterTopInset = 14.0f;
constexpr float kMeterBottomInset = 6.0f;

}  // namespace

MeterTile::MeterTile(const juce::String& title, qelm::LevelMeter& meter) {
  setTitle(title);
  TileButton& button = getButton();
  button.setButtonText(kMuteText);
  button.setOnText(kMutedText);
  button.setClickingTogglesState(true);
  // With clicking toggling the state, onClick runs after the flip, so getToggleState already gives
  // the new state.
  button.onClick = [this] {
    if (onMuteToggled) onMuteToggled(getButton().getToggleState());
  };
  addAndMakeVisible(meter_);
  meter.subscribe(meter_);
}

// dontSendNotification keeps listeners quiet, and onClick fires only on a click, so the callback
// is not called.
void MeterTile::setMuted(bool muted) { getButton().setToggleState(muted, juce::dontSendNotification); }

bool MeterTile::isMuted() const { return getButton().getToggleState(); }

void MeterTile::resized() {
  Tile::resized();
  auto area = getValueArea();
  // Example: a value area of 200 by 120 gives a meter 158 wide and 100 high, starting 21 in and 14
  // down; a smaller area clamps to zero.
  const float width = juce::jmax(0.0f, area.getWidth() - 2.0f * kMeterSideInset);
  const float height = juce::jmax(0.0f, area.getHeight() - kMeterTopInset - kMeterBottomInset);
  meter_.setBounds(juce::Rectangle<float>(area.getX() + kMeterSideInset, area.getY() + kMeterTopInset,
                                          width, height)
                       .toNearestInt());
}
