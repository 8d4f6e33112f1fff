#ifndef PLUGIN_METER_LEVELMETER_H
#define PLUGIN_METER_LEVELMETER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

// GCC has no __has_feature, so under GCC's ThreadSanitizer the queue would leave its own
// happens-before annotations off and its fence-based hand-over would be reported as races.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
namespace moodycamel {
inline int ae_tsan_global;
}
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
#define AE_TSAN_ANNOTATE_RELEASE() \
  AnnotateHappensBefore(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() \
  AnnotateHappensAfter(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#endif
#include <readerwriterqueue/readerwriterqueue.h>

#include "plugin/Subscription.h"
#include "plugin/meter/ChannelMeter.h"
#include "plugin/meter/MillisecondClock.h"
#include "plugin/meter/Scale.h"

namespace qelm {

// Measures the peak of every channel of an audio signal on the audio thread and hands the
// values to any number of views on the message thread, which show them with meter ballistics.
//
// The audio thread pushes (channel, peak) entries into a single-producer single-consumer
// lock-free queue and never locks. One process-wide timer (SharedTimer) drains every meter's
// queue 30 times a second on the message thread and gives the entries to the meter's
// subscribers; each subscriber keeps its own per-channel ballistics and reads them lazily.
//
// Threads:
// - audio thread: pushSamples and push only, one producer per meter.
// - message thread: drain (the timer), subscribe, and everything a Subscriber does.
// - any thread (the host's thread while preparing, with the editor open): construction,
//   destruction and setNumChannels. The timer's list of meters is changed only under the lock
//   a tick holds while it walks the list, so a meter never goes while it is drained; a channel
//   count set off the message thread is stored and handed to the subscribers by the next tick.
//   A meter destroyed off the message thread must have no views left (the editor goes first).
//
// Ownership: the subscriber list is shared with the subscribers' unsubscribe actions, so a view
// that outlives its meter still leaves a valid (orphaned) list. The shared timer lives while at
// least one meter does.
//
// Failures: an entry is lost only when the queue must grow and the allocation fails (push
// returns false; the audio thread ignores it).
class LevelMeter {
 public:
  // One measurement: the channel and its peak as a linear magnitude (1.0 = full scale).
  struct Entry {
    int32_t channel = 0;
    double peak = 0.0;
  };

  // Room the queue starts with. A tick every 33 ms normally finds a few entries (a stereo
  // meter fed 512-frame blocks at 48 kHz pushes 6 per tick); this room lasts through about five
  // seconds of a stalled message thread at that rate, or 16-frame blocks at 96 kHz with a tick
  // more than twice late, so the queue grows (allocating on the audio thread) only after a
  // longer stall. Once grown it keeps the room.
  static constexpr size_t kInitialQueueEntries = 1024;

  class SharedTimer;

  // Base of every meter view. Keeps the view's per-channel ballistics; the meter calls
  // levelReceived for every entry and levelsUpdated after every drain.
  //
  // Threads: message thread only.
  class Subscriber {
   public:
    // `scale` is not owned and must outlive the subscriber; null means the default scale.
    explicit Subscriber(const Scale* scale);
    virtual ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Takes the entry into the channel's ballistics and clip flag; views that override call it.
    virtual void levelReceived(const Entry& entry);
    virtual void levelsUpdated() {}
    virtual void numChannelsChanged(int32_t count) = 0;

    // Linear values advanced to the present; 0 for a channel out of range.
    double getLevel(int32_t channel);
    double getPeak(int32_t channel);
    bool isClipped(int32_t channel) const;
    void resetClipped();

    const Scale* getScale() const { return scale; }
    int32_t getNumChannels() const { return static_cast<int32_t>(channels.size()); }

    // Called by the meter: keeps existing channels, sets every channel's floors and hold times
    // from the scale, then tells the view.
    void setNumChannels(int32_t count);
    // Silence every channel, then levelsUpdated.
    void reset();
    // Leave the meter, then reset.
    void unsubscribe();

    // The clock the ballistics read; JUCE's millisecond counter unless a test gives another.
    void setClock(const MillisecondClock& newClock) { clock = &newClock; }

    // Takes this subscriber off its meter's list; run by the destructor and before
    // subscribing elsewhere.
    ::Subscription subscription;

   private:
    const Scale* scale;
    std::vector<ChannelMeter> channels;
    const MillisecondClock* clock;
  };

  LevelMeter();
  ~LevelMeter();
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  // Announces the channel count. On the message thread the subscribers hear of it at once;
  // elsewhere at the next tick.
  void setNumChannels(int32_t count);
  int32_t getNumChannels() const { return numChannels.load(); }

  // Message thread: the subscriber leaves its old meter, joins this one once and is told the
  // channel count.
  void subscribe(Subscriber& subscriber);

  // Pushes one entry per channel with the channel's peak magnitude.
  // audio thread: lock-free, no allocation (unless the queue must grow)
  void pushSamples(const float* const* channels, int32_t count, int32_t numSamples);
  void pushSamples(const double* const* channels, int32_t count, int32_t numSamples);
  void pushSamples(const juce::AudioBuffer<float>& buffer);
  void pushSamples(const juce::AudioBuffer<double>& buffer);
  // audio thread: lock-free, no allocation (unless the queue must grow)
  bool push(const Entry& entry);

  // Message thread (the shared timer): hands every queued entry to every subscriber, then
  // tells each that the levels were updated, also when nothing arrived.
  void drain();

 private:
  using SubscriberList = std::vector<Subscriber*>;

  // Message thread: gives the subscribers a channel count announced from another thread.
  void applyNumChannels(bool evenIfUnchanged);

  std::atomic<int32_t> numChannels{0};
  int32_t appliedNumChannels = 0;  // what the subscribers were told; message thread
  std::shared_ptr<SubscriberList> subscribers;
  moodycamel::ReaderWriterQueue<Entry> entryQueue;
  SharedTimer* sharedTimer = nullptr;
  ::Subscription timerSubscription;
};

}  // namespace qelm

#endif
