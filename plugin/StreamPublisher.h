#ifndef PLUGIN_STREAMPUBLISHER_H
#define PLUGIN_STREAMPUBLISHER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "audionet/juce/JUCEFunnelFromRealTimeRecording.h"
#include "kit/support/LogRateLimiter.h"
#include "kit/support/String.h"
#include "plugin/AudioNetSender.h"
#include "plugin/ListenerCountWatcher.h"
#include "plugin/SampleRateConverter.h"
#include "plugin/ServerAssembly.h"
#include "plugin/StreamDescription.h"

// Publishes one instance's audio as one stream at one fixed sample rate. On the audio thread it
// converts each host block to the stream's rate (or passes it unchanged when the host runs at
// that rate) into its real-time funnel; on the upload mechanism's thread ("AudioUpload") it
// uploads the funnel's chunks through the assembly; on the message thread it hears its
// stream's listener count. While nobody listens the audio thread does nothing but read the
// count: nothing is converted, queued or sent.
//
// Threads: processBlock on the audio thread (lock-free, no allocation, no log); prepareToPlay,
// releaseResources, setDescription and publish on the host's or the message thread, under
// `publishLock`, which the audio thread never takes; AudioChunksReady on "AudioUpload" (reads
// only the constant stream id); ListenerCountsChanged on the message thread (an atomic store, and
// a log line at most once a second).
// The host never runs processBlock together with prepareToPlay or releaseResources.
//
// Ownership: owned by its sender; the assembly and the sender must outlive it. Registers itself
// as the assembly's watcher for its whole life.
//
// Failures (logged here, reported by the bool results): a converter that cannot be prepared
// publishes nothing; a publish the assembly refuses is logged as refused; an exception from the
// assembly is caught and logged; a funnel that does not start leaves the stream published.
class AudioNetSender::StreamPublisher : public audionet::JUCEFunnelFromRealTimeRecording,
                                        public ListenerCountWatcher {
 public:
  static constexpr int kConverterQuality = SampleRateConverter::kMediumQuality;
  static constexpr uint32_t kUnlimitedQueuedChunks = 0xFFFFFFFFu;

  StreamPublisher(AudioNetSender* owner, ServerAssembly* assembly, double rate);
  ~StreamPublisher() override;

  // Prepares the converter, publishes the stream with numChannels channels and starts the
  // funnel with chunks of maximumExpectedSamplesPerBlock frames. False when the converter could
  // not be prepared or the stream was not published.
  bool prepareToPlay(double sampleRate, int numChannels, int maximumExpectedSamplesPerBlock);

  // numSamples may exceed the prepared maximum: such a block goes in slices of it.
  // audio thread: lock-free, no allocation
  void processBlock(const float* const* input, int numChannels, int numSamples);

  // Stops the funnel, unpublishes the stream and resets the converter.
  void releaseResources();

  // Takes name and source identifier into the description; when republish is set and the
  // description can be published, publishes it again. False only when that publish failed.
  bool setDescription(const StreamInfo& info, bool republish);

  // Publishes the description as it stands: "Published" the first time, "Republished" after.
  // False (logged) when the assembly refused or threw.
  bool publish();

  int getListenerCount() const { return listeners.load(); }
  const kit::String& getStreamId() const { return streamId; }
  double getStreamRate() const;
  StreamDescription getDescription() const;
  bool isPublished() const;
  // Whether the last prepare chose to pass host blocks unchanged (rates equal).
  bool isPassingThrough() const { return passThrough.load(); }

  // Rates equal within the precision of a double: the pass-through rule.
  static bool ratesAreEqual(double a, double b);

  // On "AudioUpload": uploads every chunk, in order; a failed upload drops that chunk only.
  void AudioChunksReady(kit::Queue<audionet::AudioChunkRef>& chunks) override;
  // On the message thread: takes this stream's count, ignores the others.
  void ListenerCountsChanged(const kit::String& streamName, uint32_t numIPv4Listeners,
                             uint32_t numIPv6Listeners) override;

 private:
  bool publishLocked();
  void unpublishLocked();

  AudioNetSender* const owner;
  ServerAssembly* const assembly;
  const kit::String streamId;
  std::atomic<int> listeners{0};
  // The listener count line: a room of listeners joining, or a listener joining and leaving in
  // a loop, changes the count many times a second; one line a second tells the count then and
  // how many changes it sums up. Message thread only.
  kit::LogRateLimiter listenerCountLog;

  mutable std::mutex publishLock;  // guards what follows up to the audio thread's fields
  StreamDescription description;
  double hostRate = 0.0;
  std::function<void()> unpublishAction;

  // Written while audio is stopped, read on the audio thread.
  SampleRateConverter converter;
  std::atomic<bool> passThrough{false};
  std::atomic<int> maxBlock{0};
  std::atomic<int> funnelChannels{0};
};

#endif
