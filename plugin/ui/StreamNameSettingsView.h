#ifndef PLUGIN_UI_STREAMNAMESETTINGSVIEW_H
#define PLUGIN_UI_STREAMNAMESETTINGSVIEW_H

#include <toml++/toml.h>

#include "plugin/AudioNetSender.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/IconTextButton.h"
#include "plugin/ui/MessageThreadRelay.h"
#include "plugin/ui/TitleComponent.h"

// The stream name screen: edits a pending copy of the sender's stream information (the name
// listeners see, and the stream source identifier when the user's configuration shows it) and
// writes it back with "Save", which is enabled exactly while the pending copy differs from the
// sender's and could be saved. Return in an editor clicks Save. Saving trims white space off both
// ends; the screen stays open. A change of the stream information from elsewhere replaces the
// pending copy, unsaved edits included.
//
// The source identifier editor is shown when the configuration's show_stream_source_id_editor
// is on, and editable when allow_stream_source_id_edits is on too (else it is disabled, its
// title and text dimmed and its field an outline). Its text is kept trimmed, and
// Save stays disabled while it is empty: a saved empty identifier would make the plug-in's whole
// saved state refused when the host loads it again.
//
// Threads: a component of the message thread. The sender may notify on the host's thread; the
// relay brings the latest stream information to the message thread and drops it when the
// screen is gone first. Ownership: the sender is not owned and outlives the screen; the screen
// leaves the sender's list first thing in its destructor.
class StreamNameSettingsView : public ContentBaseView, public AudioNetSender::Subscriber {
 public:
  using TitledEditor = TitleComponent<juce::TextEditor>;

  // Reads the process-wide user configuration.
  explicit StreamNameSettingsView(AudioNetSender& sender);
  // Takes the switches from the given configuration (tests give their own).
  StreamNameSettingsView(AudioNetSender& sender, const toml::table& config);
  ~StreamNameSettingsView() override;

  void resized() override;

  void streamInfoChanged(const AudioNetSender::StreamInfo& info) override;

  // Save's enablement from the pending copy, then the editors show it.
  void refresh();
  void save();

  const AudioNetSender::StreamInfo& getPending() const { return pending_; }
  TitledEditor& getNameField() { return nameField_; }
  TitledEditor& getSourceIdField() { return sourceIdField_; }
  IconTextButton& getSaveButton() { return saveButton_; }
  bool isSourceIdFieldShown() const { return sourceIdShown_; }

 private:
  void applyStreamInfo(const AudioNetSender::StreamInfo& info);
  bool canSave() const;

  AudioNetSender& sender_;
  AudioNetSender::StreamInfo pending_;
  TitledEditor nameField_;
  TitledEditor sourceIdField_;
  IconTextButton saveButton_;
  bool sourceIdShown_ = false;
  MessageThreadRelay relay_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StreamNameSettingsView)
};

#endif
