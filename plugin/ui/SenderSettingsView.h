#ifndef PLUGIN_UI_SENDERSETTINGSVIEW_H
#define PLUGIN_UI_SENDERSETTINGSVIEW_H

#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/IconTextButton.h"

// The "About" screen: a button that opens the maker's support page in the user's browser (the
// screen stays as it is), the maker's logo and the version line. Holds no state.
// Message thread only.
class SenderSettingsView : public ContentBaseView {
 public:
  SenderSettingsView();
  ~SenderSettingsView() override;

  // "v1.0.4, build: 838457567, protocol version: 1".
  static juce::String versionText();

  void resized() override;

  IconTextButton& getSupportButton() { return supportButton_; }
  juce::TextEditor& getVersionText() { return versionText_; }
  juce::DrawableButton& getLogo() { return logo_; }

 private:
  IconTextButton supportButton_;
  juce::TextEditor versionText_;
  juce::DrawableButton logo_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderSettingsView)
};

#endif
