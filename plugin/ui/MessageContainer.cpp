/*
 * Keeps the content filling the container at the back and the banners in a vector, stacked from
 * the top in the order they were first shown. showMessage either repeats a banner that has the
 * same text and action text or makes a new one whose closeAction calls removeBanner. Adding and
 * removing a banner both lay out the parent first, then the container, so the space the banners
 * need can change with them.
 */
#include "plugin/ui/MessageContainer.h"

#include <algorithm>
#include <cmath>

#include "plugin/ui/PurpleLookAndFeel.h"

namespace {

// Room left at each side for the banners' drop shadow.
constexpr int kShadowMargin = 10;

}  // namespace

MessageContainer::MessageContainer() = default;

MessageContainer::~MessageContainer() {
  // Banners first: they sit over the content and may refer to nothing else.
  banners_.clear();
  // The content still exists at this point; its look-and-feel pointer is cleared before the
  // unique_ptr deletes it.
  if (content_ != nullptr) content_->setLookAndFeel(nullptr);
}

void MessageContainer::setContent(std::unique_ptr<juce::Component> content) {
  if (content_ != nullptr) {
    removeChildComponent(content_.get());
    content_->setLookAndFeel(nullptr);
    content_.reset();
  }
  content_ = std::move(content);
  if (content_ != nullptr) {
    addAndMakeVisible(*content_);
    // Keeps every banner, whether added earlier or later, in front of the content.
    content_->toBack();
    content_->setLookAndFeel(&getPurpleLookAndFeel());
  }
  resized();
}

void MessageContainer::showMessage(int kind, const juce::String& text,
                                   const juce::String& actionText, int timeoutSeconds,
                                   MessageComponent::ResultFunction resultFunction,
                                   bool showDismiss) {
  for (auto& banner : banners_) {
    // Only text and action text are compared, so a repeat keeps the first banner's kind and
    // dismiss button.
    if (banner->getText() == text && banner->getActionText() == actionText) {
      banner->repeat(timeoutSeconds, std::move(resultFunction));
      return;
    }
  }

  banners_.push_back(std::make_unique<MessageComponent>(
      kind, text, actionText, timeoutSeconds, layout_.shadow, std::move(resultFunction),
      showDismiss));
  MessageComponent* banner = banners_.back().get();
  // Captures the raw pointer; removeBanner looks it up first, so a banner that is already gone
  // makes the call do nothing.
  banner->closeAction = [this, banner] { removeBanner(banner); };
  addAndMakeVisible(*banner);
  layOutWithParent();
}

void MessageContainer::closeMessage(const juce::String& text, const juce::String& actionText) {
  for (auto& banner : banners_) {
    if (banner->getText() == text && banner->getActionText() == actionText) {
      // Copied because running it deletes the banner together with its closeAction member.
      const std::function<void()> close = banner->closeAction;
      if (close) close();
      return;
    }
  }
}

void MessageContainer::setLayout(const Layout& layout) {
  layout_ = layout;
  resized();
}

void MessageContainer::updateLayout(const std::function<void(Layout&)>& change) {
  if (!change) return;
  Layout layout = layout_;
  change(layout);
  setLayout(layout);
}

int MessageContainer::getRequiredHeight() const {
  // Example with the default layout and two banners: (50 + 20) * 2 + 10 = 150.
  return (layout_.bannerHeight + layout_.spacing) * getNumBanners() +
         (layout_.shadow ? kShadowMargin : 0);
}

MessageComponent* MessageContainer::getBanner(int index) const {
  if (index < 0 || index >= getNumBanners()) return nullptr;
  return banners_[static_cast<size_t>(index)].get();
}

void MessageContainer::removeBanner(MessageComponent* banner) {
  auto found = std::find_if(banners_.begin(), banners_.end(),
                            [banner](const auto& owned) { return owned.get() == banner; });
  if (found == banners_.end()) return;
  // Moved out before erase so that the banner is still alive while it is detached as a child, and
  // is deleted only afterwards.
  std::unique_ptr<MessageComponent> removed = std::move(*found);
  banners_.erase(found);
  removeChildComponent(removed.get());
  removed.reset();
  layOutWithParent();
}

void MessageContainer::layOutWithParent() {
  if (juce::Component* parent = getParentComponent()) parent->resized();
  resized();
}

void MessageContainer::resized() {
  const juce::Rectangle<int> bounds = getLocalBounds();
  if (content_ != nullptr) content_->setBounds(bounds);

  const int width = bounds.getWidth();
  // Example: 500 wide at proportion 0.9 gives a margin of 50 on each side and banners 400 wide; at
  // 1.0 with shadow the margin is 10.
  const int proportionalMargin =
      static_cast<int>(std::lround(width * (1.0 - static_cast<double>(layout_.widthProportion))));
  const int margin = juce::jmax(proportionalMargin, layout_.shadow ? kShadowMargin : 0);
  const int bannerX = bounds.getX() + margin;
  const int bannerWidth = juce::jmax(0, width - 2 * margin);

  int y = bounds.getY();
  int heightLeft = bounds.getHeight();
  for (auto& banner : banners_) {
    // Each gap and banner height is clipped to the height left, so banners past the bottom get
    // zero height instead of extending below the container.
    const int gap = juce::jmin(layout_.spacing, heightLeft);
    y += gap;
    heightLeft -= gap;
    const int bannerHeight = juce::jmin(layout_.bannerHeight, heightLeft);
    banner->setBounds(bannerX, y, bannerWidth, bannerHeight);
    y += bannerHeight;
    heightLeft -= bannerHeight;
  }
}
