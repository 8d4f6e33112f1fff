#ifndef PLUGIN_UI_COMPONENTSTACK_H
#define PLUGIN_UI_COMPONENTSTACK_H

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

// Holds the editor's screens as a stack: every screen fills the stack, only the top one is
// visible, the ones below keep their state hidden. Owns its screens: a popped screen is deleted
// at once, the rest with the stack (root first). A screen finds the stack that holds it with
// findParentComponentOfClass<ComponentStack>. Message thread only.
class ComponentStack : public juce::Component {
 public:
  ComponentStack() = default;
  ~ComponentStack() override;

  // Hides the current top and shows the new screen on top; an empty pointer is ignored.
  void push(std::unique_ptr<juce::Component> screen);
  // Deletes the top screen and shows the one below; nothing when empty.
  void pop();
  // Deletes every screen above the root, lowest first, and shows the root; nothing when empty.
  void popToRoot();

  int getNumScreens() const { return static_cast<int>(screens_.size()); }
  juce::Component* getScreen(int index) const;
  juce::Component* getTopScreen() const;

  void resized() override;

 private:
  void removeScreenAt(size_t index);

  std::vector<std::unique_ptr<juce::Component>> screens_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ComponentStack)
};

#endif
