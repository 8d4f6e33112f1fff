#ifndef PLUGIN_AUDIONETSENDER_H
#define PLUGIN_AUDIONETSENDER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>

#include "plugin/Subscription.h"
#include "plugin/SubscriberList.h"
#include "plugin/flat/PluginState_generated.h"
#include "plugin/meter/LevelMeter.h"

class ServerAssembly;

// The bridge between one plug-in instance's audio and the streaming server: it meters the
// audio, applies the two mute switches, feeds its two stream publishers (44,100 Hz and
// 48,000 Hz) and keeps the stream information they announce. It is the whole of the plug-in
// that the editor uses: screens read and change the stream information and the mute switches,
// take the meters and subscribe to changes.
//
// Threads:
// - audio thread: processBlock only; it reads the two atomic mute flags, pushes into the meters'
//   lock-free queues and runs the publishers' real-time paths. No lock, no allocation, no log.
// - host's thread (prepareToPlay, releaseResources, getState, restoreState) and message thread
//   (setStreamInfo, setMuted, subscribe, listener counts) may overlap: the stream information
//   and the publishers' publish state are changed under `stateLock`, which the audio thread
//   never takes, and the subscriber list has its own lock. Notifications run on the thread that
//   made the change, outside `stateLock`, and carry the latest value when they are delivered.
//   The host never runs processBlock together with prepareToPlay or releaseResources.
//
// Ownership: owns its meters and publishers; the assembly is shared and must outlive it.
// Subscribers are not owned; their subscriptions keep the list alive, so a subscriber may
// leave after the sender is gone.
//
// Failures: a state without source identifier is refused (restoreState returns false); a
// publisher that cannot prepare or publish logs why, and the call reports false; exceptions
// from the assembly never leave the sender.
class AudioNetSender {
 public:
  class StreamPublisher;

  struct StreamInfo {
    juce::String name;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::String sourceId;

    bool operator==(const StreamInfo& other) const;
    bool operator!=(const StreamInfo& other) const { return !(*this == other); }
    // Leading and trailing white space off the name and the source identifier.
    void trim();
  };

  // Told about the sender's changes. Every operation has an empty default.
  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    virtual void streamInfoChanged(const StreamInfo& info);
    // The total over both streams.
    virtual void listenerCountChanged(int count);
    // which: kStreamMute or kPassthroughMute (other values come back as given to setMuted).
    virtual void muteStateChanged(int which, bool muted);

    ::Subscription subscription;
  };

  static constexpr int kStreamMute = 0;
  static constexpr int kPassthroughMute = 1;
  static constexpr int kInputMeter = 0;
  static constexpr int kOutputMeter = 1;
  static constexpr double kStreamRates[] = {44100.0, 48000.0};

  explicit AudioNetSender(ServerAssembly* assembly);
  ~AudioNetSender();
  AudioNetSender(const AudioNetSender&) = delete;
  AudioNetSender& operator=(const AudioNetSender&) = delete;

  // Prepares the publishers (each publishes its stream and starts its funnel) and the meters,
  // keeps rate and channel count, then notifies. A rate that is not a positive finite number is
  // refused with an error line. False when refused or when a publisher failed.
  bool prepareToPlay(double sampleRate, int numChannels, int maximumExpectedSamplesPerBlock);

  // Meters and publishes the input unless the stream is muted, then copies input to output,
  // silenced when the pass-through is muted, and meters the output. input and output may be
  // the same channel array (in-place processing).
  // audio thread: lock-free, no allocation
  void processBlock(const float* const* input, int numInputChannels, int numSamples,
                    float* const* output, int numOutputChannels);

  // Stops every publisher's funnel, unpublishes its stream and resets its converter.
  void releaseResources();

  // Subscribes s (leaving any list it was on) and replays the state to it alone: stream
  // information, listener count, stream mute, pass-through mute.
  void subscribe(Subscriber* s);

  // A copy: the information may change on another thread at any time.
  StreamInfo getStreamInfo() const;
  // False, and nothing done, when equal to the current information; otherwise applies it,
  // republishes both streams (when publishable), notifies and returns true.
  bool setStreamInfo(const StreamInfo& newInfo);

  // kInputMeter, kOutputMeter, or one spare process-wide meter that nothing feeds.
  qelm::LevelMeter& getLevelMeter(int which);

  // Stores the switch (kStreamMute, kPassthroughMute; other values store nothing) and tells
  // every subscriber, also when nothing changed.
  void setMuted(int which, bool muted);

  std::unique_ptr<flat::PluginStateT> getState() const;
  // Applies a saved state: mute switches, source identifier and name; republishes. A state with
  // an empty source identifier is refused and changes nothing. False when refused, or when the
  // state was applied but publishing it failed.
  bool restoreState(const flat::PluginStateT& state);

  // A new random version-4 UUID as 32 lower-case hexadecimal digits.
  static juce::String makeRandomIdentifier();

  unsigned getTotalListenerCount() const;
  // Tells every subscriber the total listener count; the publishers call it.
  void notifyListenerCount();

  int getNumPublishers() const { return static_cast<int>(publishers.size()); }
  StreamPublisher& getPublisher(int index) { return *publishers[static_cast<size_t>(index)]; }

 private:
  void addStreamPublisher(double rate);
  bool republishAll(const StreamInfo& info);
  void notifyStreamInfo();

  ServerAssembly* const assembly;
  SubscriberList<Subscriber> subscribers;
  qelm::LevelMeter inputMeter;
  qelm::LevelMeter outputMeter;
  std::atomic<bool> streamMuted{false};
  std::atomic<bool> passthroughMuted{false};
  // Made by the constructor and never changed afterwards, so the audio thread walks it freely.
  std::vector<std::unique_ptr<StreamPublisher>> publishers;
  // Guards info and orders the publishers' description changes; never taken on the audio
  // thread, never held while subscribers are called.
  mutable std::mutex stateLock;
  StreamInfo info;
};

#endif
