#include "plugin/StreamPublisher.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>

#include "audionet/common/SampleFormatConverterFilter.h"
#include "kit/support/Clock.h"
#include "kit/support/NewObject.h"
#include "plugin/Logging.h"

namespace {

// 2^-52: the relative spacing of doubles.
constexpr double kRateTolerance = DBL_EPSILON;

// Runs an assembly call at the edge of a host or framework call: an exception never leaves it.
// False when the call threw (logged) or reported failure.
template <typename Call>
bool guardedAssemblyCall(Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    logError("{}", e.what());
  } catch (...) {
    logError("Caught unknown exception");
  }
  return false;
}

}  // namespace

AudioNetSender::StreamPublisher::StreamPublisher(AudioNetSender* ownerSender,
                                                 ServerAssembly* serverAssembly, double rate)
    : audionet::JUCEFunnelFromRealTimeRecording(serverAssembly->getUploadCallbackMechanism()),
      owner(ownerSender),
      assembly(serverAssembly),
      streamId(AudioNetSender::makeRandomIdentifier().toStdString()) {
  description.setSampleRate(rate);
  description.setNumChannels(0);
  description.setStreamProfile(StreamProfile::uncompressed_float32);
  description.setTransport(TransportType::unicast_udp);
  description.setProtocolVersion(1);
  assembly->addWatcher(this);
}

AudioNetSender::StreamPublisher::~StreamPublisher() {
  // Counts and chunks arrive on other threads: both stop before any member goes.
  assembly->removeWatcher(this);
  Stop();
  {
    std::lock_guard<std::mutex> lock(publishLock);
    unpublishLocked();
  }
  converter.reset();
}

bool AudioNetSender::StreamPublisher::ratesAreEqual(double a, double b) {
  const double difference = std::fabs(a - b);
  return difference <= std::max(std::fabs(a), std::fabs(b)) * kRateTolerance ||
         difference < DBL_MIN;
}

double AudioNetSender::StreamPublisher::getStreamRate() const {
  std::lock_guard<std::mutex> lock(publishLock);
  return description.getSampleRate();
}

StreamDescription AudioNetSender::StreamPublisher::getDescription() const {
  std::lock_guard<std::mutex> lock(publishLock);
  return description;
}

bool AudioNetSender::StreamPublisher::isPublished() const {
  std::lock_guard<std::mutex> lock(publishLock);
  return static_cast<bool>(unpublishAction);
}

bool AudioNetSender::StreamPublisher::prepareToPlay(double sampleRate, int numChannels,
                                                    int maximumExpectedSamplesPerBlock) {
  logTrace(
      "AudioNetSender::StreamPublisher::prepareToPlay(sampleRate={}, numChannels={}, "
      "maximumExpectedSamplesPerBlock={})",
      sampleRate, numChannels, maximumExpectedSamplesPerBlock);
  std::lock_guard<std::mutex> lock(publishLock);
  hostRate = sampleRate;
  const double streamRate = description.getSampleRate();
  if (!converter.prepare(numChannels, maximumExpectedSamplesPerBlock, streamRate / hostRate,
                         kConverterQuality)) {
    logError("Failed to prepare sample rate converter");
    return false;
  }
  description.setNumChannels(numChannels);
  passThrough.store(ratesAreEqual(streamRate, hostRate));
  maxBlock.store(maximumExpectedSamplesPerBlock);

  const bool published = publishLocked();

  const int channels = description.getNumChannels();
  // A funnel carries at least one channel: without any there is nothing to start. Without a
  // running server nothing would be sent either: its start failure, told once, says what that
  // costs, and a funnel failing for the same cause would only repeat it for every stream.
  const bool serving = assembly->isServing();
  const bool started =
      serving && channels > 0 &&
      Start(static_cast<int32_t>(streamRate), static_cast<uint8_t>(channels),
            static_cast<uint32_t>(maximumExpectedSamplesPerBlock), kUnlimitedQueuedChunks);
  funnelChannels.store(started ? channels : 0);
  if (serving && !started) logWarn("Starting the funnel failed");
  return published;
}

// audio thread: lock-free, no allocation
void AudioNetSender::StreamPublisher::processBlock(const float* const* input, int numChannels,
                                                   int numSamples) {
  if (listeners.load() == 0) return;
  const int sliceSize = maxBlock.load();
  if (input == nullptr || numSamples <= 0 || sliceSize <= 0) return;

  if (passThrough.load()) {
    // The funnel reads as many channels as it was started with.
    if (numChannels < funnelChannels.load()) return;
    PushAudio(input, numSamples);
    return;
  }

  // The converter is sized for the prepared block: a longer host block goes in slices.
  constexpr int kMaxSliceChannels = 256;
  const float* slice[kMaxSliceChannels];
  const int channels = std::min(numChannels, kMaxSliceChannels);
  for (int first = 0; first < numSamples; first += sliceSize) {
    const int frames = std::min(sliceSize, numSamples - first);
    for (int c = 0; c < channels; ++c) slice[c] = input[c] + first;
    const int produced = converter.process(slice, channels, frames);
    if (produced > 0) PushAudio(converter.getOutputChannels(), produced);
  }
}

void AudioNetSender::StreamPublisher::releaseResources() {
  Stop();
  funnelChannels.store(0);
  {
    std::lock_guard<std::mutex> lock(publishLock);
    unpublishLocked();
  }
  converter.reset();
}

bool AudioNetSender::StreamPublisher::setDescription(const StreamInfo& info, bool republish) {
  std::lock_guard<std::mutex> lock(publishLock);
  description.setName(info.name.toStdString());
  description.setStreamSourceId(info.sourceId.toStdString());
  if (republish && description.isPublishable()) return publishLocked();
  return true;
}

bool AudioNetSender::StreamPublisher::publish() {
  std::lock_guard<std::mutex> lock(publishLock);
  return publishLocked();
}

bool AudioNetSender::StreamPublisher::publishLocked() {
  const StreamDescription published = description;
  const bool accepted = guardedAssemblyCall([&] {
    const audionet::IAudioFilterRef filter = KIT_NEW_REF(audionet::SampleFormatConverterFilter)(
        published.getStreamFormat().sampleType);
    return assembly->publishStream(streamId, published, filter);
  });
  if (!accepted) {
    // The earlier publication, if any, stands and is still to be unpublished.
    logWarn("Publishing refused streamId={}, {}", streamId.Cstr(),
            published.toString());
    return false;
  }
  const bool republished = static_cast<bool>(unpublishAction);
  if (!republished) {
    unpublishAction = [this] {
      (void)guardedAssemblyCall([this] {
        assembly->unpublishStream(streamId);
        return true;
      });
      logInfo("Unpublished streamId={}, {}", streamId.Cstr(), description.toString());
    };
  }
  // Taken, but with the server down nobody can see it: the log must not say otherwise.
  if (!assembly->isServing()) {
    logWarn("Not published streamId={}, {}: the streaming server is not running",
            streamId.Cstr(), published.toString());
  } else if (republished) {
    logInfo("Republished streamId={}, {}", streamId.Cstr(), published.toString());
  } else {
    logInfo("Published streamId={}, {}", streamId.Cstr(), published.toString());
  }
  return true;
}

void AudioNetSender::StreamPublisher::unpublishLocked() {
  if (!unpublishAction) return;
  const std::function<void()> action = std::move(unpublishAction);
  unpublishAction = nullptr;
  action();
}

void AudioNetSender::StreamPublisher::AudioChunksReady(
    kit::Queue<audionet::AudioChunkRef>& chunks) {
  for (uint32_t i = 0; i < chunks.GetNumItems(); ++i) {
    const audionet::ConstAudioChunkRef chunk(chunks[i]);
    (void)guardedAssemblyCall([&] { return assembly->uploadAudio(streamId, chunk); });
  }
}

void AudioNetSender::StreamPublisher::ListenerCountsChanged(const kit::String& streamName,
                                                            uint32_t numIPv4Listeners,
                                                            uint32_t numIPv6Listeners) {
  if (streamName != streamId) return;
  uint64_t numChanges = 0;
  if (listenerCountLog.Count(kit::GetMonotonicMicros(), &numChanges)) {
    logInfo("New listener count: IPv4={}, IPv6={} for stream {} ({} changes since the last such "
            "line)",
            numIPv4Listeners, numIPv6Listeners, streamName.Cstr(), numChanges);
  }
  (void)listeners.exchange(static_cast<int>(numIPv4Listeners + numIPv6Listeners));
  owner->notifyListenerCount();
}
