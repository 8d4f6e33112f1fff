/*
 * Keeps a view's per-channel state: each entry from the meter feeds both a level and a peak
 * ballistics and the clip flag, and each read advances one of them to the clock's present.
 * Channels exist only after the meter calls setNumChannels; entries for any other channel are
 * dropped.
 */
#include "plugin/meter/LevelMeter.h"

namespace qelm {

LevelMeter::Subscriber::Subscriber(const Scale* viewScale)
    : scale(viewScale != nullptr ? viewScale : &Scale::getDefault()),
      clock(&MillisecondClock::system()) {}

LevelMeter::Subscriber::~Subscriber() = default;

void LevelMeter::Subscriber::levelReceived(const Entry& entry) {
  if (entry.channel < 0 || entry.channel >= getNumChannels()) return;
  ChannelMeter& channel = channels[static_cast<size_t>(entry.channel)];
  channel.level.receive(entry.peak);
  channel.peak.receive(entry.peak);
  // Exactly 1.0 counts as clipped; 0.999 does not.
  if (entry.peak >= 1.0) channel.clipped = true;
}

double LevelMeter::Subscriber::getLevel(int32_t channel) {
  if (channel < 0 || channel >= getNumChannels()) return 0.0;
  // Reading moves the ballistics' time on, so each call changes the state it returns.
  return channels[static_cast<size_t>(channel)].level.getValue(clock->getMillisecondCounter());
}

double LevelMeter::Subscriber::getPeak(int32_t channel) {
  if (channel < 0 || channel >= getNumChannels()) return 0.0;
  return channels[static_cast<size_t>(channel)].peak.getValue(clock->getMillisecondCounter());
}

bool LevelMeter::Subscriber::isClipped(int32_t channel) const {
  if (channel < 0 || channel >= getNumChannels()) return false;
  return channels[static_cast<size_t>(channel)].clipped;
}

void LevelMeter::Subscriber::resetClipped() {
  for (ChannelMeter& channel : channels) channel.clipped = false;
}

void LevelMeter::Subscriber::setNumChannels(int32_t count) {
  // A negative count empties the list; resize keeps the ballistics of channels that stay, while
  // floors and hold times are set again on every channel.
  channels.resize(static_cast<size_t>(std::max<int32_t>(count, 0)));
  for (ChannelMeter& channel : channels) {
    channel.level.floorDecibels = scale->getMinimumDecibels();
    channel.peak.floorDecibels = scale->getMinimumDecibels();
    channel.level.holdTime = ChannelMeter::kLevelHoldMilliseconds;
    channel.peak.holdTime = ChannelMeter::kPeakHoldMilliseconds;
  }
  numChannelsChanged(count);
}

void LevelMeter::Subscriber::reset() {
  for (ChannelMeter& channel : channels) {
    channel.level.silence();
    channel.peak.silence();
    channel.clipped = false;
  }
  levelsUpdated();
}

void LevelMeter::Subscriber::unsubscribe() {
  subscription.unsubscribe();
  reset();
}

}  // namespace qelm
