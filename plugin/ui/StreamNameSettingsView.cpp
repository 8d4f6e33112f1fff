/*
 * Builds the stream name screen around a pending copy of the sender's stream information. Edits in
 * either editor write into the pending copy and call refresh, which sets Save's enablement from
 * canSave and puts the pending text back into the editors. Return in an editor clicks Save. Sender
 * notifications go through the relay to applyStreamInfo, which replaces the pending copy and
 * refreshes. save trims the copy, refuses an empty source identifier and writes the rest to the
 * sender.
 */
#include "plugin/ui/StreamNameSettingsView.h"

#include "plugin/UserConfig.h"
#include "plugin/UserConfigText.h"
#include "plugin/ui/Fonts.h"
#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"

namespace {

constexpr int kHeaderSize = 1;
// The only kind this screen relays, so only the latest stream info is applied.
constexpr int kStreamInfoUpdate = 0;
constexpr int kEditorLeftIndent = 10;
constexpr int kEditorTopIndent = 8;
constexpr float kEditorFontSize = 0.0f;
constexpr float kLabelFontSize = 0.0f;
constexpr int kContentInset = 19;
constexpr int kTopGap = 4;
constexpr int kRowHeight = 59;
constexpr int kSaveWidth = 100;
constexpr int kSaveHeight = 35;
constexpr int kRowGap = 10;

void SetUpEditor(juce::TextEditor& editor) {
  editor.setMultiLine(false);
  editor.setIndents(kEditorLeftIndent, kEditorTopIndent);
  editor.setFont(regularFont(kEditorFontSize));
}

void SetUpLabel(juce::Label& label, const juce::String& text) {
  label.setFont(mediumFont(kLabelFontSize));
  label.setText(text, juce::dontSendNotification);
}

}  // namespace

StreamNameSettingsView::StreamNameSettingsView(AudioNetSender& sender)
    : StreamNameSettingsView(sender, getUserConfig()) {}

StreamNameSettingsView::StreamNameSettingsView(AudioNetSender& sender, const toml::table& config)
    : ContentBaseView(kHeaderSize, kCloseIcon), sender_(sender), relay_(*this) {
  setBackButtonVisible(true);
  setTitle("Stream");

  juce::TextEditor& nameEditor = nameField_.getControl();
  SetUpEditor(nameEditor);
  nameEditor.onTextChange = [this] {
    pending_.name = nameField_.getControl().getText();
    refresh();
  };
  nameEditor.onReturnKey = [this] { saveButton_.triggerClick(); };
  SetUpLabel(nameField_.getLabel(), "Stream name");
  addAndMakeVisible(nameField_);

  // Read once; layout and refresh consult only this flag, so the open screen keeps its choice.
  sourceIdShown_ = user_config::showStreamSourceIdEditor(config);
  if (sourceIdShown_) {
    juce::TextEditor& sourceIdEditor = sourceIdField_.getControl();
    SetUpEditor(sourceIdEditor);
    SetUpLabel(sourceIdField_.getLabel(), "Stream source ID");
    if (!user_config::allowStreamSourceIdEdits(config)) {
      // Shown, but not to be edited: dimmed, title and text, before any text comes in.
      sourceIdEditor.setEnabled(false);
      sourceIdEditor.setColour(juce::TextEditor::textColourId, Palette::textDisabled);
      sourceIdField_.getLabel().setColour(juce::Label::textColourId, Palette::textDisabled);
    }
    // Kept trimmed as typed: white space cannot be entered at either end.
    sourceIdEditor.onTextChange = [this] {
      // Trimmed on every change and written back by refresh, so typing a trailing space leaves the
      // editor's text as it was.
      pending_.sourceId = sourceIdField_.getControl().getText().trim();
      refresh();
    };
    sourceIdEditor.onReturnKey = [this] { saveButton_.triggerClick(); };
    addAndMakeVisible(sourceIdField_);
  }

  saveButton_.icon = Icons::floppyDisk();
  saveButton_.setButtonText("Save");
  saveButton_.setEnabled(false);
  saveButton_.onClick = [this] { save(); };
  addAndMakeVisible(saveButton_);

  // The replay fills the pending copy and the editors and leaves Save disabled.
  sender_.subscribe(this);
}

StreamNameSettingsView::~StreamNameSettingsView() {
  // Waits for a notification in progress on another thread; none starts afterwards.
  subscription.unsubscribe();
}

bool StreamNameSettingsView::canSave() const {
  // Both must hold: the copy differs from the sender's info and the source identifier is not
  // blank. A copy equal to the sender's gives false, as does a changed name with a source
  // identifier of only spaces. With the source editor hidden, the identifier is the one the sender
  // supplied.
  return pending_ != sender_.getStreamInfo() && pending_.sourceId.trim().isNotEmpty();
}

void StreamNameSettingsView::refresh() {
  saveButton_.setEnabled(canSave());
  // Set with notification. Each editor's onTextChange writes the same text into the pending copy
  // again.
  nameField_.getControl().setText(pending_.name, true);
  if (sourceIdShown_) sourceIdField_.getControl().setText(pending_.sourceId, true);
}

void StreamNameSettingsView::streamInfoChanged(const AudioNetSender::StreamInfo& info) {
  relay_.relay(kStreamInfoUpdate, [this, info] { applyStreamInfo(info); });
}

void StreamNameSettingsView::applyStreamInfo(const AudioNetSender::StreamInfo& info) {
  // Replaces the whole copy, unsaved edits included.
  pending_ = info;
  refresh();
}

void StreamNameSettingsView::save() {
  // Both ends trimmed before the check, so an identifier of only spaces counts as empty.
  pending_.trim();
  if (pending_.sourceId.isEmpty()) {
    // Never stored: the host would refuse the plug-in's whole saved state on the next load.
    refresh();
    return;
  }
  // On a false result the pending copy is sent through streamInfoChanged itself, so the trimmed
  // text still reaches the editors through the relay.
  if (!sender_.setStreamInfo(pending_)) streamInfoChanged(pending_);
  // Disabled on both paths; a later relayed refresh sets it again from canSave.
  saveButton_.setEnabled(false);
}

void StreamNameSettingsView::resized() {
  ContentBaseView::resized();
  auto area = getContentBounds();
  area = area.reduced(juce::jmin(kContentInset, area.getWidth() / 2),
                      juce::jmin(kContentInset, area.getHeight() / 2));
  area.removeFromTop(juce::jmin(kTopGap, area.getHeight()));

  const int rowHeight = juce::jmin(area.getHeight(), kRowHeight);
  const int saveWidth = juce::jmin(area.getWidth(), kSaveWidth);
  const int saveHeight = juce::jmin(rowHeight, kSaveHeight);
  // The name editor and Save share the first row, with Save at its bottom: a row of 59 and Save of
  // 35 put Save's top 24 pixels down.
  nameField_.setBounds(area.getX(), area.getY(), area.getWidth() - saveWidth, rowHeight);
  saveButton_.setBounds(area.getRight() - saveWidth, area.getY() + rowHeight - saveHeight,
                        saveWidth, saveHeight);
  area.removeFromTop(rowHeight);

  if (sourceIdShown_) {
    // The second row exists only when the source identifier is shown, after a gap of at most what
    // is left.
    area.removeFromTop(juce::jmin(area.getHeight(), kRowGap));
    sourceIdField_.setBounds(area.getX(), area.getY(), area.getWidth(),
                             juce::jmin(area.getHeight(), kRowHeight));
  }
}
