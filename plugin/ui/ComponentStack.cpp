#include "plugin/ui/ComponentStack.h"

ComponentStack::~ComponentStack() {
  // Root first, as the screens were built.
  while (!screens_.empty()) removeScreenAt(0);
}

void ComponentStack::push(std::unique_ptr<juce::Component> screen) {
  if (screen == nullptr) return;
  if (!screens_.empty()) screens_.back()->setVisible(false);
  screens_.push_back(std::move(screen));
  juce::Component& top = *screens_.back();
  top.setBounds(getLocalBounds());
  addAndMakeVisible(top);
}

void ComponentStack::pop() {
  if (screens_.empty()) return;
  removeScreenAt(screens_.size() - 1);
  if (!screens_.empty()) screens_.back()->setVisible(true);
}

void ComponentStack::popToRoot() {
  if (screens_.empty()) return;
  while (screens_.size() > 1) removeScreenAt(1);
  screens_.front()->setVisible(true);
}

juce::Component* ComponentStack::getScreen(int index) const {
  if (index < 0 || index >= getNumScreens()) return nullptr;
  return screens_[static_cast<size_t>(index)].get();
}

juce::Component* ComponentStack::getTopScreen() const {
  return screens_.empty() ? nullptr : screens_.back().get();
}

void ComponentStack::resized() {
  for (auto& screen : screens_) screen->setBounds(getLocalBounds());
}

void ComponentStack::removeScreenAt(size_t index) {
  // Out of the vector before it is deleted, so that anything the screen's destructor does to
  // this stack sees a consistent list.
  std::unique_ptr<juce::Component> screen = std::move(screens_[index]);
  screens_.erase(screens_.begin() + static_cast<std::ptrdiff_t>(index));
  removeChildComponent(screen.get());
}
