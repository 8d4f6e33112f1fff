#ifndef PLUGIN_UI_SENDERDASHBOARDVIEW_H
#define PLUGIN_UI_SENDERDASHBOARDVIEW_H

#include "plugin/AudioNetSender.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/InfoTile.h"
#include "plugin/ui/MessageThreadRelay.h"
#include "plugin/ui/MeterTile.h"

// The editor's root screen: "Hi there!" over the stream name (with the pencil that opens the
// stream name screen) and four tiles in a row: "Stream" (input meter, stream mute), "Sample
// rate" (the host's rate in kHz), "Connected" (listeners over both streams) and "Passthrough"
// (output meter, pass-through mute). It reads everything from the sender as its subscriber and
// writes back only the two mute switches; a switch the sender reports is shown without being
// sent back.
//
// Threads: a component of the message thread. The sender may notify on the host's thread
// (prepare, state restore); those notifications reach the components through a relay that
// keeps the latest of each kind and is dropped when the screen is gone first.
// Ownership: the sender is not owned and outlives the screen; the screen leaves the sender's
// list first thing in its destructor, so no notification runs into a half-destroyed screen.
class SenderDashboardView : public ContentBaseView, public AudioNetSender::Subscriber {
 public:
  explicit SenderDashboardView(AudioNetSender& sender);
  ~SenderDashboardView() override;

  void resized() override;

  void streamInfoChanged(const AudioNetSender::StreamInfo& info) override;
  void listenerCountChanged(int count) override;
  void muteStateChanged(int which, bool muted) override;

  // The rate in kHz with exactly one decimal place: 44100 gives "44.1", 0 gives "0.0".
  static juce::String formatSampleRate(double sampleRate);

  MeterTile& getStreamTile() { return streamTile_; }
  InfoTile& getSampleRateTile() { return sampleRateTile_; }
  InfoTile& getListenersTile() { return listenersTile_; }
  MeterTile& getPassthroughTile() { return passthroughTile_; }
  MessageThreadRelay& getRelay() { return relay_; }

 private:
  enum UpdateKind { kStreamInfoUpdate, kListenerCountUpdate, kStreamMuteUpdate, kPassthroughMuteUpdate };

  void showStreamInfo(const AudioNetSender::StreamInfo& info);
  void showListenerCount(int count);
  void showMuteState(int which, bool muted);

  AudioNetSender& sender_;
  MeterTile streamTile_;
  InfoTile sampleRateTile_;
  InfoTile listenersTile_;
  MeterTile passthroughTile_;
  MessageThreadRelay relay_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderDashboardView)
};

#endif
