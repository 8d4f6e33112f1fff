/*
 * Builds the dashboard and keeps it in step with the sender. The constructor wires the two meter
 * tiles' mute clicks to the sender's mute switches and then subscribes. Each notification handler
 * copies its values into a relay call under its own update kind, and the matching show method
 * applies them to the tiles on the message thread. Because the relay keeps the latest call of each
 * kind, a burst of one kind shows only its last value, while the other kinds stay independent.
 * resized lays the four tiles out in one flex row inside the content area.
 */
#include "plugin/ui/SenderDashboardView.h"

namespace {

constexpr int kHeaderSize = 2;
constexpr int kTileAreaInset = 19;
constexpr int kTileAreaTopGap = 10;
constexpr int kTileSpacing = 10;
constexpr float kMeterTileFlex = 1.0f;
// Info tiles grow slightly more than meter tiles: the flex total is 4.15552, so 600 free pixels
// give each meter about 144 and each info tile about 156.
constexpr float kInfoTileFlex = 1.07776f;

}  // namespace

SenderDashboardView::SenderDashboardView(AudioNetSender& sender)
    : ContentBaseView(kHeaderSize, kInfoIcon),
      sender_(sender),
      streamTile_("Stream", sender.getLevelMeter(AudioNetSender::kInputMeter)),
      passthroughTile_("Passthrough", sender.getLevelMeter(AudioNetSender::kOutputMeter)),
      relay_(*this) {
  setMenuButtonVisible(true);
  setTitle("Hi there!");
  setSubtitle("Start listening to your mix.");

  // A click goes only to the sender; the sender's report of the new state comes back through
  // muteStateChanged.
  streamTile_.onMuteToggled = [this](bool on) { sender_.setMuted(AudioNetSender::kStreamMute, on); };
  addAndMakeVisible(streamTile_);

  sampleRateTile_.setTitle("Sample rate");
  sampleRateTile_.setValue("0");
  sampleRateTile_.setUnit("kHz");
  addAndMakeVisible(sampleRateTile_);

  listenersTile_.setTitle("Connected");
  listenersTile_.setValue("0");
  addAndMakeVisible(listenersTile_);

  passthroughTile_.onMuteToggled = [this](bool on) {
    sender_.setMuted(AudioNetSender::kPassthroughMute, on);
  };
  addAndMakeVisible(passthroughTile_);

  // The replay fills the subtitle and the tiles before the screen is first painted.
  sender_.subscribe(this);
}

SenderDashboardView::~SenderDashboardView() {
  // Waits for a notification in progress on another thread; none starts afterwards.
  subscription.unsubscribe();
}

juce::String SenderDashboardView::formatSampleRate(double sampleRate) {
  // One decimal place from the rate in kHz: 48000 gives 48.0 and so "48.0"; 96000 gives "96.0".
  return juce::String(sampleRate / 1000.0, 1);
}

void SenderDashboardView::streamInfoChanged(const AudioNetSender::StreamInfo& info) {
  // The info is captured by value, so the relayed call does not depend on the caller's object
  // after this returns.
  relay_.relay(kStreamInfoUpdate, [this, info] { showStreamInfo(info); });
}

void SenderDashboardView::listenerCountChanged(int count) {
  relay_.relay(kListenerCountUpdate, [this, count] { showListenerCount(count); });
}

// Each mute has its own update kind, so a pending stream mute change is not replaced by a
// pass-through one. Any other value of which is ignored.
void SenderDashboardView::muteStateChanged(int which, bool muted) {
  if (which == AudioNetSender::kStreamMute) {
    relay_.relay(kStreamMuteUpdate, [this, which, muted] { showMuteState(which, muted); });
  } else if (which == AudioNetSender::kPassthroughMute) {
    relay_.relay(kPassthroughMuteUpdate, [this, which, muted] { showMuteState(which, muted); });
  }
}

void SenderDashboardView::showStreamInfo(const AudioNetSender::StreamInfo& info) {
  sampleRateTile_.setValue(formatSampleRate(info.sampleRate));
  setSubtitle(info.name);
  // The pencil appears only once stream info has been shown, which the subscription's replay does
  // first.
  setEditSubtitleButtonVisible(true);
  // The pencil follows the subtitle's width.
  resized();
}

void SenderDashboardView::showListenerCount(int count) {
  listenersTile_.setValue(juce::String(count));
  // Singular only for exactly 1: 0 and 2 give "listeners".
  listenersTile_.setUnit(count == 1 ? "listener" : "listeners");
}

void SenderDashboardView::showMuteState(int which, bool muted) {
  // Shown without a notification: the tile reports only clicks, so nothing goes back to the
  // sender.
  (which == AudioNetSender::kStreamMute ? streamTile_ : passthroughTile_).setMuted(muted);
}

void SenderDashboardView::resized() {
  ContentBaseView::resized();
  auto area = getContentBounds();
  // Each inset is at most half the size, so a small content area shrinks to nothing instead of
  // inverting: a width of 30 gives 15 per side and leaves 0.
  area = area.reduced(juce::jmin(kTileAreaInset, area.getWidth() / 2),
                      juce::jmin(kTileAreaInset, area.getHeight() / 2));
  // The gap is at most what is left, so the area never gets a negative height.
  area.removeFromTop(juce::jmin(kTileAreaTopGap, area.getHeight()));

  juce::FlexBox row;
  row.items.add(juce::FlexItem(streamTile_).withFlex(kMeterTileFlex));
  // Spacers have only a minimum width and no flex, so they hold 10 pixels while the tiles share
  // the rest.
  row.items.add(juce::FlexItem().withMinWidth(kTileSpacing));
  row.items.add(juce::FlexItem(sampleRateTile_).withFlex(kInfoTileFlex));
  row.items.add(juce::FlexItem().withMinWidth(kTileSpacing));
  row.items.add(juce::FlexItem(listenersTile_).withFlex(kInfoTileFlex));
  row.items.add(juce::FlexItem().withMinWidth(kTileSpacing));
  row.items.add(juce::FlexItem(passthroughTile_).withFlex(kMeterTileFlex));
  row.performLayout(area);
}
