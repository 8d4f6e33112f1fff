#ifndef ORVANE_TESTING_PLUGIN_FAKESERVERASSEMBLY_H
#define ORVANE_TESTING_PLUGIN_FAKESERVERASSEMBLY_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audionet/common/AudioChunk.h"
#include "kit/message/Message.h"
#include "kit/support/Status.h"
#include "plugin/Exception.h"
#include "plugin/Logging.h"
#include "plugin/ServerAssembly.h"
#include "testing/system/ManualCallbackMechanism.h"

namespace orvane {
namespace testing {

// A server assembly with no server behind it, for tests of the sender, its publishers and the
// screens on them: it records every publish, unpublish and upload, hands out a manual upload
// mechanism (the test dispatches the funnels' chunks itself), and reports the listener counts
// the test chooses to every watcher, on the test's thread. Failures can be switched on: the
// server refusing publications, running out of memory while publishing (throws "Out of memory"
// after its error line, as the real assembly does), and failing uploads.
//
// Threads: every operation may be called from any thread (guarded by one lock; the watchers by
// the base's).
class FakeServerAssembly : public ServerAssembly {
 public:
  struct Publication {
    std::string streamId;
    StreamDescription description;  // as a listener decodes it from the stream's node
    bool hasFilter = false;
  };
  struct Upload {
    std::string streamId;
    audionet::AudioNetFormat format;
    uint32_t numFrames = 0;
    std::vector<float> samples;  // interleaved
  };

  ~FakeServerAssembly() override = default;

  void unpublishStream(const kit::String& streamId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unpublications_.push_back(streamId.StdString());
    published_.erase(std::remove(published_.begin(), published_.end(), streamId.StdString()),
                     published_.end());
  }

  bool uploadAudio(const kit::String& streamId, const audionet::ConstAudioChunkRef& chunk) override {
    if (failUploads_.load()) {
      logError("{}", "Bad Object");
      return false;
    }
    numUploads_.fetch_add(1);
    if (!keepUploads_.load()) return true;
    Upload upload{streamId.StdString(), chunk->GetFormat(), chunk->GetNumAudioFrames(), {}};
    upload.samples.resize(chunk->GetNumDataBytes() / sizeof(float));
    if (!upload.samples.empty())
      std::memcpy(upload.samples.data(), chunk->GetDataBytes(), upload.samples.size() * sizeof(float));
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_.push_back(std::move(upload));
    return true;
  }

  kit::ICallbackMechanism* getUploadCallbackMechanism() override { return &mechanism_; }
  bool isServing() const override { return serving_.load(); }

  // What the server would report after its subscriber table changed: every watcher, in order.
  void reportListenerCounts(const kit::String& streamName, uint32_t ipv4, uint32_t ipv6) {
    forwardListenerCounts(streamName, ipv4, ipv6);
  }

  // Runs the chunk callbacks the funnels asked for, on the caller's thread.
  void dispatchUploads() { mechanism_.DispatchNow(); }
  ManualCallbackMechanism& uploadMechanism() { return mechanism_; }

  void setRefusePublications(bool refuse) { refusePublications_.store(refuse); }
  // Off: as a server that could not start (publications are taken, nothing reaches listeners).
  void setServing(bool serving) { serving_.store(serving); }
  void setOutOfMemory(bool outOfMemory) { outOfMemory_.store(outOfMemory); }
  void setFailUploads(bool fail) { failUploads_.store(fail); }
  // Off: uploads are only counted (long runs such as benchmarks).
  void setKeepUploads(bool keep) { keepUploads_.store(keep); }
  uint64_t getNumUploads() const { return numUploads_.load(); }

  std::vector<Publication> publications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publications_;
  }
  std::vector<Publication> publicationsOf(const std::string& streamId) const {
    std::vector<Publication> found;
    for (const Publication& publication : publications())
      if (publication.streamId == streamId) found.push_back(publication);
    return found;
  }
  std::vector<std::string> unpublications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unpublications_;
  }
  // Streams published and not unpublished since.
  std::vector<std::string> publishedStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }
  std::vector<Upload> uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }
  // Every uploaded sample of one stream, in order.
  std::vector<float> uploadedSamples(const std::string& streamId) const {
    std::vector<float> all;
    for (const Upload& upload : uploads())
      if (upload.streamId == streamId) all.insert(all.end(), upload.samples.begin(), upload.samples.end());
    return all;
  }
  size_t numWatchers() const { return getNumWatchers(); }

 protected:
  bool publishCheckedStream(const kit::String& streamId, const StreamDescription& description,
                            const audionet::IAudioFilterRef& filter) override {
    if (outOfMemory_.load()) Exception::logAndThrow("Out of memory");
    if (refusePublications_.load()) {
      logError("{}", "Bad Argument");
      return false;
    }
    // The stream's node as a listener reads it: the description goes through its message form.
    kit::Message node;
    StreamDescription decoded;
    if (description.saveToMessage(node).IsError() || decoded.restoreFromMessage(node).IsError())
      return false;
    std::lock_guard<std::mutex> lock(mutex_);
    publications_.push_back({streamId.StdString(), decoded, static_cast<bool>(filter)});
    if (std::find(published_.begin(), published_.end(), streamId.StdString()) == published_.end())
      published_.push_back(streamId.StdString());
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Publication> publications_;
  std::vector<std::string> unpublications_;
  std::vector<std::string> published_;
  std::vector<Upload> uploads_;
  ManualCallbackMechanism mechanism_;
  std::atomic<bool> refusePublications_{false};
  std::atomic<bool> serving_{true};
  std::atomic<bool> outOfMemory_{false};
  std::atomic<bool> failUploads_{false};
  std::atomic<bool> keepUploads_{true};
  std::atomic<uint64_t> numUploads_{0};
};

}  // namespace testing
}  // namespace orvane

#endif
