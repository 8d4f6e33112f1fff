/*
 * Builds the data-reporting screen and ties it to the context's data-reporting settings. A toggle
 * click writes the new state into the settings' pending choices and notifies subscribers. This
 * screen is one of them: dataReportingSettingsChanged shows the pending choices and enables Save
 * while there are unsaved edits, and Save asks the settings to save. Each action first locks a
 * weak reference to the context, so nothing happens once the context is gone. resized puts the two
 * buttons in a row at the bottom and stacks toggles and descriptions from the top.
 */
#include "plugin/ui/SenderSettingsDataReportingView.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Icons.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/WebPages.h"

namespace {

constexpr int kHeaderSize = 1;
constexpr float kSectionFontSize = 14.0f;
constexpr int kContentInset = 19;
constexpr int kSideInset = 32;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 35;
constexpr int kButtonGap = 10;
constexpr int kToggleHeight = 20;
constexpr int kDescriptionGap = 2;
constexpr int kDescriptionIndent = 22;
constexpr int kUsageDescriptionHeight = 47;
constexpr int kSectionGap = 15;
constexpr int kErrorDescriptionHeight = 50;

}  // namespace

SenderSettingsDataReportingView::SenderSettingsDataReportingView(
    const std::shared_ptr<PluginContext>& context)
    : ContentBaseView(kHeaderSize, kCloseIcon) {
  setBackButtonVisible(true);
  setTitle("Data Reporting");
  // The actions capture only this weak copy, so the screen never keeps the context alive.
  const std::weak_ptr<PluginContext> weakContext = context;

  sectionLabel_.setText("Data collection", juce::dontSendNotification);
  sectionLabel_.setFont(semiBoldFont(kSectionFontSize));
  sectionLabel_.setColour(juce::Label::textColourId, Palette::accent);
  sectionLabel_.setJustificationType(juce::Justification::topLeft);
  addAndMakeVisible(sectionLabel_);

  usageToggle_.setButtonText("Usage reporting");
  usageToggle_.onClick = [this, weakContext] {
    if (auto alive = weakContext.lock()) {
      DataReportingSettings& settings = alive->getDataReportingSettings();
      // The toggle has already flipped when onClick runs, so its state is the new choice.
      settings.pending.usageReporting = usageToggle_.getToggleState();
      // This screen hears this notification too, and it updates Save's enablement.
      settings.notifySubscribers();
    }
  };
  addAndMakeVisible(usageToggle_);
  usageDescription_.setText(
      "Orvane will collect anonymized app usage and performance data to better understand which "
      "features are most used and how the app is performing.",
      juce::dontSendNotification);
  addAndMakeVisible(usageDescription_);

  errorToggle_.setButtonText("Error reporting");
  errorToggle_.onClick = [this, weakContext] {
    if (auto alive = weakContext.lock()) {
      DataReportingSettings& settings = alive->getDataReportingSettings();
      settings.pending.errorReporting = errorToggle_.getToggleState();
      settings.notifySubscribers();
    }
  };
  addAndMakeVisible(errorToggle_);
  errorDescription_.setText(
      "Orvane will collect errors, warnings and crash reports. This data will be used to improve "
      "the app and fix bugs.",
      juce::dontSendNotification);
  addAndMakeVisible(errorDescription_);

  saveButton_.icon = Icons::floppyDisk();
  saveButton_.setButtonText("Save");
  // Save stays disabled until dataReportingSettingsChanged reports unsaved edits.
  saveButton_.setEnabled(false);
  saveButton_.onClick = [weakContext] {
    if (auto alive = weakContext.lock()) alive->getDataReportingSettings().save();
  };
  addAndMakeVisible(saveButton_);

  learnMoreButton_.setButtonText("Learn more");
  // Whether the page opened is ignored; the screen stays as it is.
  learnMoreButton_.onClick = [] { (void)WebPages::open(WebPages::dataReportingPage()); };
  addAndMakeVisible(learnMoreButton_);

  // With no context the screen never subscribes, so the toggles and Save keep their initial
  // states.
  if (context != nullptr) context->getDataReportingSettings().subscribe(this);
}

SenderSettingsDataReportingView::~SenderSettingsDataReportingView() { subscription.unsubscribe(); }

void SenderSettingsDataReportingView::dataReportingSettingsChanged(DataReportingSettings& settings) {
  // Set without notification, so showing the state does not run onClick, which would write it back
  // into the settings and notify again.
  usageToggle_.setToggleState(settings.pending.usageReporting, juce::dontSendNotification);
  errorToggle_.setToggleState(settings.pending.errorReporting, juce::dontSendNotification);
  saveButton_.setEnabled(settings.hasUnsavedEdits());
}

void SenderSettingsDataReportingView::resized() {
  ContentBaseView::resized();
  const auto content = getContentBounds();
  // Width and height stop at zero: content 50 wide with 32 off each side gives 0, not -14.
  auto area = juce::Rectangle<int>(content.getX() + kSideInset, content.getY() + kContentInset,
                                   juce::jmax(0, content.getWidth() - 2 * kSideInset),
                                   juce::jmax(0, content.getHeight() - 2 * kContentInset));

  // The buttons are taken from the bottom first, and every piece is at most what remains, so on a
  // short screen the toggles and descriptions shrink first.
  auto buttons = area.removeFromBottom(juce::jmin(area.getHeight(), kButtonHeight));
  saveButton_.setBounds(buttons.removeFromLeft(juce::jmin(buttons.getWidth(), kButtonWidth)));
  buttons.removeFromLeft(juce::jmin(buttons.getWidth(), kButtonGap));
  learnMoreButton_.setBounds(buttons.removeFromLeft(juce::jmin(buttons.getWidth(), kButtonWidth)));

  // Takes the next strip from the top, at most what is left, so later parts get zero height
  // instead of overflowing.
  const auto take = [&area](int height) { return area.removeFromTop(juce::jmin(area.getHeight(), height)); };
  usageToggle_.setBounds(take(kToggleHeight));
  (void)take(kDescriptionGap);
  // Indented so the description sits under the toggle's text rather than its box.
  usageDescription_.setBounds(take(kUsageDescriptionHeight).withTrimmedLeft(kDescriptionIndent));
  (void)take(kSectionGap);
  errorToggle_.setBounds(take(kToggleHeight));
  (void)take(kDescriptionGap);
  errorDescription_.setBounds(take(kErrorDescriptionHeight).withTrimmedLeft(kDescriptionIndent));
}
