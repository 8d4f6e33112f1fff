/*
 * Implements the sender that sits between one plug-in instance's audio and its stream publishers.
 * The constructor makes one publisher per rate in kStreamRates. prepareToPlay and releaseResources
 * drive those publishers under stateLock. processBlock feeds them and the two meters without
 * locks. Stream information and mute switches change through setStreamInfo, setMuted and
 * restoreState. Each change is reported to subscribers only after stateLock is released, because
 * the notification lambdas call getStreamInfo, which takes that same non-recursive mutex.
 */
#include "plugin/AudioNetSender.h"

#include <algorithm>
#include <cmath>

#include "plugin/Logging.h"
#include "plugin/PeakGain.h"
#include "plugin/ServerAssembly.h"
#include "plugin/StreamPublisher.h"

bool AudioNetSender::StreamInfo::operator==(const StreamInfo& other) const {
  return name == other.name && sampleRate == other.sampleRate &&
         numChannels == other.numChannels && sourceId == other.sourceId;
}

void AudioNetSender::StreamInfo::trim() {
  name = name.trim();
  sourceId = sourceId.trim();
}

namespace {

// Converts by the string's byte count.
juce::String fromUtf8(const std::string& text) {
  return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

// Empty defaults, so a subscriber overrides only what it needs.
void AudioNetSender::Subscriber::streamInfoChanged(const StreamInfo&) {}
void AudioNetSender::Subscriber::listenerCountChanged(int) {}
void AudioNetSender::Subscriber::muteStateChanged(int, bool) {}

juce::String AudioNetSender::makeRandomIdentifier() { return juce::Uuid().toString(); }

// The name defaults to the computer's name and the source identifier to a new random one; rate and
// channel count stay 0 until prepareToPlay.
AudioNetSender::AudioNetSender(ServerAssembly* serverAssembly) : assembly(serverAssembly) {
  info.name = juce::SystemStats::getComputerName();
  info.sourceId = makeRandomIdentifier();
  for (double rate : kStreamRates) addStreamPublisher(rate);
  for (auto& publisher : publishers) (void)publisher->setDescription(info, false);
}

// releaseResources runs first, so every publisher is stopped and unpublished before it is
// destroyed.
AudioNetSender::~AudioNetSender() {
  releaseResources();
  publishers.clear();
}

void AudioNetSender::addStreamPublisher(double rate) {
  publishers.push_back(std::make_unique<StreamPublisher>(this, assembly, rate));
}

bool AudioNetSender::prepareToPlay(double sampleRate, int numChannels,
                                   int maximumExpectedSamplesPerBlock) {
  logTrace(
      "AudioNetSender::prepareToPlay (sampleRate={}, numChannels={}, "
      "maximumExpectedSamplesPerBlock={})",
      sampleRate, numChannels, maximumExpectedSamplesPerBlock);
  // NaN, infinities, zero and negative rates are refused before any publisher or stored value
  // changes.
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0) {
    logError("Refusing to prepare with the sample rate {}", sampleRate);
    return false;
  }
  bool prepared = true;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    for (auto& publisher : publishers) {
      // The call comes before && so a failed publisher does not skip the rest: if the first fails,
      // the second is still prepared and prepared ends false.
      prepared = publisher->prepareToPlay(sampleRate, numChannels,
                                          maximumExpectedSamplesPerBlock) && prepared;
    }
    info.sampleRate = sampleRate;
    info.numChannels = numChannels;
  }
  // Outside the lock: on the message thread the meters tell their views at once.
  inputMeter.setNumChannels(numChannels);
  outputMeter.setNumChannels(numChannels);
  // Called after the lock is released, because each subscriber's notification calls getStreamInfo,
  // which locks stateLock again.
  notifyStreamInfo();
  return prepared;
}

// audio thread: lock-free, no allocation
void AudioNetSender::processBlock(const float* const* input, int numInputChannels,
                                  int numSamples, float* const* output, int numOutputChannels) {
  // An empty block reaches neither the publishers nor the meters.
  if (numSamples <= 0) return;
  // The publishers take the block before the pass-through gain is applied (in place, the gain
  // overwrites it); the meters' peaks come from the one pass that applies the gain. Entries
  // reach each meter in channel order.
  const bool streamOn = !streamMuted.load();
  if (streamOn) {
    for (auto& publisher : publishers) publisher->processBlock(input, numInputChannels, numSamples);
  }
  const float gain = passthroughMuted.load() ? 0.0f : 1.0f;
  // Only channels present on both sides are copied, and nothing is copied when either array is
  // null; with 2 inputs and 4 outputs, channels 0 and 1 are copied.
  const int numCopied =
      input == nullptr || output == nullptr ? 0 : std::min(numInputChannels, numOutputChannels);
  for (int channel = 0; channel < numCopied; ++channel) {
    float inputPeak = 0.0f;
    const float outputPeak =
        PeakGain::multiplyAndPeaks(input[channel], output[channel], numSamples, gain, inputPeak);
    // The input meter is fed only while the stream is on; the output meter is always fed.
    if (streamOn) (void)inputMeter.push({channel, inputPeak});
    (void)outputMeter.push({channel, outputPeak});
  }
  if (streamOn && input != nullptr) {
    // Input channels beyond the outputs are metered but not copied.
    for (int channel = numCopied; channel < numInputChannels; ++channel)
      (void)inputMeter.push({channel, PeakGain::peak(input[channel], numSamples)});
  }
  if (output != nullptr) {
    // Output channels beyond the inputs are not written here; their peak is taken from whatever
    // they already hold.
    for (int channel = numCopied; channel < numOutputChannels; ++channel)
      (void)outputMeter.push({channel, PeakGain::peak(output[channel], numSamples)});
  }
}

void AudioNetSender::releaseResources() {
  std::lock_guard<std::mutex> lock(stateLock);
  for (auto& publisher : publishers) publisher->releaseResources();
}

void AudioNetSender::subscribe(Subscriber* s) {
  subscribers.subscribe(s, [this](Subscriber& subscriber) {
    subscriber.streamInfoChanged(getStreamInfo());
    subscriber.listenerCountChanged(static_cast<int>(getTotalListenerCount()));
    subscriber.muteStateChanged(kStreamMute, streamMuted.load());
    subscriber.muteStateChanged(kPassthroughMute, passthroughMuted.load());
  });
}

AudioNetSender::StreamInfo AudioNetSender::getStreamInfo() const {
  std::lock_guard<std::mutex> lock(stateLock);
  return info;
}

bool AudioNetSender::setStreamInfo(const StreamInfo& newInfo) {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    // Equal information returns before republishing or notifying.
    if (newInfo == info) return false;
    // Republishing under the lock makes the publishers take descriptions in the same order as info
    // changes.
    info = newInfo;
    (void)republishAll(info);
  }
  notifyStreamInfo();
  return true;
}

bool AudioNetSender::republishAll(const StreamInfo& current) {
  bool published = true;
  // Each publisher is tried even after one fails, as in prepareToPlay.
  for (auto& publisher : publishers) published = publisher->setDescription(current, true) && published;
  return published;
}

qelm::LevelMeter& AudioNetSender::getLevelMeter(int which) {
  if (which == kInputMeter) return inputMeter;
  if (which == kOutputMeter) return outputMeter;
  // Made on first use and never destroyed: views may hold it until the very end of the process.
  static qelm::LevelMeter* const spare = new qelm::LevelMeter();
  return *spare;
}

void AudioNetSender::setMuted(int which, bool muted) {
  // Each switch is a separate atomic flag that processBlock reads once per block.
  if (which == kStreamMute) (void)streamMuted.exchange(muted);
  if (which == kPassthroughMute) (void)passthroughMuted.exchange(muted);
  // Subscribers are told even when the stored value did not change.
  subscribers.notify([&](Subscriber& subscriber) {
    // The latest value: a change from another thread may have come in between.
    bool current = muted;
    if (which == kStreamMute) current = streamMuted.load();
    if (which == kPassthroughMute) current = passthroughMuted.load();
    subscriber.muteStateChanged(which, current);
  });
}

// Only name, source identifier and mutes are saved; rate and channel count come from
// prepareToPlay.
std::unique_ptr<flat::PluginStateT> AudioNetSender::getState() const {
  auto state = std::make_unique<flat::PluginStateT>();
  const StreamInfo current = getStreamInfo();
  state->stream_name = current.name.toStdString();
  state->stream_source_id = current.sourceId.toStdString();
  state->stream_muted = streamMuted.load();
  state->passthrough_muted = passthroughMuted.load();
  return state;
}

bool AudioNetSender::restoreState(const flat::PluginStateT& state) {
  logTrace("Restore AudioNetSender's state");
  // Refused before the mutes or the information are touched.
  if (state.stream_source_id.empty()) {
    logError("Stream source id is empty");
    return false;
  }
  // Each setMuted call notifies subscribers on its own, before the information changes.
  setMuted(kStreamMute, state.stream_muted);
  setMuted(kPassthroughMute, state.passthrough_muted);
  {
    std::lock_guard<std::mutex> lock(stateLock);
    info.sourceId = fromUtf8(state.stream_source_id);
    info.name = fromUtf8(state.stream_name);
  }
  notifyStreamInfo();
  // Only logged; with no publishers, republishAll below returns true.
  if (publishers.empty()) logWarn("No stream publishers available");
  std::lock_guard<std::mutex> lock(stateLock);
  // Another change may have come in since: publish what holds now.
  return republishAll(info);
}

unsigned AudioNetSender::getTotalListenerCount() const {
  unsigned total = 0;
  // Sums every publisher's count; 3 listeners on one stream and 2 on the other are reported as 5.
  for (const auto& publisher : publishers) total += static_cast<unsigned>(publisher->getListenerCount());
  return total;
}

void AudioNetSender::notifyListenerCount() {
  subscribers.notify([this](Subscriber& subscriber) {
    subscriber.listenerCountChanged(static_cast<int>(getTotalListenerCount()));
  });
}

void AudioNetSender::notifyStreamInfo() {
  // Each subscriber gets its own fresh copy, so a change made meanwhile is what it sees.
  subscribers.notify([this](Subscriber& subscriber) { subscriber.streamInfoChanged(getStreamInfo()); });
}
