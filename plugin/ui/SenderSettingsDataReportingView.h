#ifndef PLUGIN_UI_SENDERSETTINGSDATAREPORTINGVIEW_H
#define PLUGIN_UI_SENDERSETTINGSDATAREPORTINGVIEW_H

#include <memory>

#include "plugin/DataReportingSettings.h"
#include "plugin/PluginContext.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/IconTextButton.h"

// The data-reporting screen: two toggles for the user's data-reporting choices (usage, errors)
// with their descriptions, Save (enabled while the shown choices differ from the saved ones) and
// "Learn more", which opens the maker's data-reporting page. The toggles edit the settings'
// pending choices; Save commits them. Nothing in the editor opens this screen yet.
//
// Threads: message thread only. Ownership: the plug-in context is shared by the plug-in; the
// screen's actions keep only weak references to it, so a click after the plug-in is gone does
// nothing. The screen leaves the settings' list when it is destroyed.
class SenderSettingsDataReportingView : public ContentBaseView, public DataReportingSettings::Subscriber {
 public:
  explicit SenderSettingsDataReportingView(const std::shared_ptr<PluginContext>& context);
  ~SenderSettingsDataReportingView() override;

  void resized() override;
  void dataReportingSettingsChanged(DataReportingSettings& settings) override;

  juce::ToggleButton& getUsageToggle() { return usageToggle_; }
  juce::ToggleButton& getErrorToggle() { return errorToggle_; }
  IconTextButton& getSaveButton() { return saveButton_; }
  IconTextButton& getLearnMoreButton() { return learnMoreButton_; }

 private:
  juce::Label sectionLabel_;
  juce::ToggleButton usageToggle_;
  juce::Label usageDescription_;
  juce::ToggleButton errorToggle_;
  juce::Label errorDescription_;
  IconTextButton saveButton_;
  IconTextButton learnMoreButton_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderSettingsDataReportingView)
};

#endif
