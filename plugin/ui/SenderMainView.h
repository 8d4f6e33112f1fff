#ifndef PLUGIN_UI_SENDERMAINVIEW_H
#define PLUGIN_UI_SENDERMAINVIEW_H

#include <functional>
#include <memory>

#include "plugin/AudioNetSender.h"
#include "plugin/PluginContext.h"
#include "plugin/ui/ComponentStack.h"
#include "plugin/ui/ContentBaseView.h"
#include "plugin/ui/MessageContainer.h"

class SenderDashboardView;

// The whole content of the plug-in's editor: the purple background and look-and-feel for every
// screen, banners over everything, and a stack of full-size screens with the dashboard at its
// root. The dashboard's info button pushes a new "About" screen and its pencil a new stream name
// screen; their back buttons pop them and their close buttons pop to the dashboard. Screens are
// made fresh on every push, so unsaved edits go with the screen.
//
// Threads: message thread only. Ownership: owns the stack and, through it, the screens; the
// sender is not owned and outlives the view. The plug-in context is kept for screens that need
// it (none of those shown today).
class SenderMainView : public MessageContainer {
 public:
  SenderMainView(AudioNetSender& sender, std::shared_ptr<PluginContext> context);
  ~SenderMainView() override;

  static std::unique_ptr<ContentBaseView> createDashboardView(AudioNetSender& sender);
  static std::unique_ptr<ContentBaseView> createSettingsView();
  static std::unique_ptr<ContentBaseView> createStreamNameSettingsView(AudioNetSender& sender);

  // Nothing for an empty screen; otherwise configure (when given) sees it before it is pushed.
  void pushView(std::unique_ptr<ContentBaseView> screen,
                const std::function<void(ContentBaseView&)>& configure = nullptr);

  void paint(juce::Graphics& g) override;
  void resized() override;

  ComponentStack& getStack() { return stack_; }

 private:
  void configureDashboard(ContentBaseView& dashboard);

  AudioNetSender* sender_;
  std::shared_ptr<PluginContext> context_;
  ComponentStack stack_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderMainView)
};

#endif
