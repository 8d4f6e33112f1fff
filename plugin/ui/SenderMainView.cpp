/*
 * Hosts the editor's stack of screens. The constructor installs the shared look-and-feel. It then
 * pushes the dashboard, after wiring its menu and pencil callbacks to push fresh About and stream
 * name screens. Every push goes through pushView, which skips a null screen and lets an optional
 * configure callback set the screen up before the stack takes it over.
 */
#include "plugin/ui/SenderMainView.h"

#include <utility>

#include "plugin/ui/Palette.h"
#include "plugin/ui/PurpleLookAndFeel.h"
#include "plugin/ui/SenderDashboardView.h"
#include "plugin/ui/SenderSettingsView.h"
#include "plugin/ui/StreamNameSettingsView.h"

SenderMainView::SenderMainView(AudioNetSender& sender, std::shared_ptr<PluginContext> context)
    : sender_(&sender), context_(std::move(context)) {
  // Children that have no look-and-feel of their own use this one through their parent.
  setLookAndFeel(&getPurpleLookAndFeel());
  addAndMakeVisible(stack_);
  pushView(createDashboardView(*sender_),
           [this](ContentBaseView& dashboard) { configureDashboard(dashboard); });
}

// The look-and-feel is let go first; the stack (a member) then deletes the screens, root first,
// before the banners and content of the base go.
SenderMainView::~SenderMainView() { setLookAndFeel(nullptr); }

std::unique_ptr<ContentBaseView> SenderMainView::createDashboardView(AudioNetSender& sender) {
  return std::make_unique<SenderDashboardView>(sender);
}

std::unique_ptr<ContentBaseView> SenderMainView::createSettingsView() {
  return std::make_unique<SenderSettingsView>();
}

std::unique_ptr<ContentBaseView> SenderMainView::createStreamNameSettingsView(AudioNetSender& sender) {
  return std::make_unique<StreamNameSettingsView>(sender);
}

void SenderMainView::pushView(std::unique_ptr<ContentBaseView> screen,
                              const std::function<void(ContentBaseView&)>& configure) {
  if (screen == nullptr) return;
  // Configured before the push, so its callbacks are in place once the stack shows it.
  if (configure) configure(*screen);
  stack_.push(std::move(screen));
}

void SenderMainView::configureDashboard(ContentBaseView& dashboard) {
  // These callbacks capture this. That is sound because the dashboard lives in stack_, a member,
  // and so goes with the view.
  dashboard.onMenu = [this] { pushView(createSettingsView()); };
  dashboard.onEditSubtitle = [this] { pushView(createStreamNameSettingsView(*sender_)); };
}

void SenderMainView::paint(juce::Graphics& g) { g.fillAll(Palette::background); }

void SenderMainView::resized() {
  // The base lays out its own parts first; the stack then covers the whole view, banners aside.
  MessageContainer::resized();
  stack_.setBounds(getLocalBounds());
}
