#ifndef PLUGIN_UI_MESSAGECONTAINER_H
#define PLUGIN_UI_MESSAGECONTAINER_H

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/ui/MessageComponent.h"

// Holds one content component and shows message banners stacked over it from the top. Showing
// a message that is already on screen (same text, same action text) repeats that banner rather
// than adding a second one. Owns its content and its banners; a banner is deleted when it is
// dismissed (button or countdown) or closed with closeMessage. Message thread only.
class MessageContainer : public juce::Component {
 public:
  struct Layout {
    float widthProportion = 1.0f;  // share of the width the banners take, centred
    int spacing = 20;              // gap above each banner
    int bannerHeight = 50;
    bool shadow = true;            // banners cast a drop shadow, and keep 10 pixels from the sides
  };

  MessageContainer();
  ~MessageContainer() override;

  // Deletes the previous content and shows the new one behind every banner.
  void setContent(std::unique_ptr<juce::Component> content);
  juce::Component* getContent() const { return content_.get(); }

  void showMessage(int kind, const juce::String& text, const juce::String& actionText = {},
                   int timeoutSeconds = 5,
                   MessageComponent::ResultFunction resultFunction = nullptr,
                   bool showDismiss = true);
  // Removes the first banner with this text and action text, calling no result function.
  void closeMessage(const juce::String& text, const juce::String& actionText);

  Layout getLayout() const { return layout_; }
  void setLayout(const Layout& layout);
  void updateLayout(const std::function<void(Layout&)>& change);
  int getRequiredHeight() const;

  int getNumBanners() const { return static_cast<int>(banners_.size()); }
  MessageComponent* getBanner(int index) const;

  void resized() override;

 private:
  void removeBanner(MessageComponent* banner);
  void layOutWithParent();

  std::unique_ptr<juce::Component> content_;
  std::vector<std::unique_ptr<MessageComponent>> banners_;
  Layout layout_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MessageContainer)
};

#endif
