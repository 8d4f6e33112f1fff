/*
 * Checks a stack of screen components: a push takes ownership, sizes the screen to the stack and
 * hides the previous top, and a pop deletes screens. The Screen helper appends its name to a
 * shared vector from its destructor, so each test reads which screens were deleted and in what
 * order. The fixture's Push hands the screen to the stack but returns a raw pointer for later
 * checks. That pointer is only usable until the stack deletes the screen.
 */
#include "plugin/ui/ComponentStack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records its own deletion, so tests see which screens went and in which order.
class Screen : public juce::Component {
 public:
  Screen(std::vector<juce::String>& deleted, const juce::String& name)
      : deleted_(deleted) {
    setName(name);
  }
  // Writes through a reference, so the vector must outlive every Screen that records into it.
  ~Screen() override { deleted_.push_back(getName()); }

 private:
  std::vector<juce::String>& deleted_;
};

class ComponentStackTest : public ::testing::Test {
 protected:
  ComponentStackTest() { stack.setBounds(0, 0, 500, 300); }

  // The returned pointer stays valid only while the stack still holds the screen.
  juce::Component* Push(const juce::String& name) {
    auto screen = std::make_unique<Screen>(deleted, name);
    juce::Component* raw = screen.get();
    stack.push(std::move(screen));
    return raw;
  }

  // Declared before stack, so it is destroyed after it: the stack's destructor deletes the
  // remaining screens, and those can still append here.
  std::vector<juce::String> deleted;
  ComponentStack stack;
};

TEST_F(ComponentStackTest, PushHidesThePreviousTopWithoutDeletingIt) {
  juce::Component* root = Push("root");
  EXPECT_TRUE(root->isVisible());
  EXPECT_EQ(root->getBounds(), juce::Rectangle<int>(0, 0, 500, 300));
  juce::Component* about = Push("about");
  EXPECT_FALSE(root->isVisible());
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->getParentComponent(), &stack);
  EXPECT_EQ(stack.getNumScreens(), 2);
  EXPECT_TRUE(deleted.empty());

  stack.pop();
  EXPECT_EQ(deleted, std::vector<juce::String>{"about"});
  EXPECT_EQ(stack.getTopScreen(), root);
  EXPECT_TRUE(root->isVisible());
}

TEST_F(ComponentStackTest, PopToRootDeletesLowestFirstAndShowsTheRoot) {
  juce::Component* root = Push("root");
  Push("one");
  Push("two");
  Push("three");
  stack.popToRoot();
  // The screens above the root are deleted from the lowest up, the reverse of a pop-by-pop order.
  EXPECT_EQ(deleted, (std::vector<juce::String>{"one", "two", "three"}));
  EXPECT_EQ(stack.getNumScreens(), 1);
  EXPECT_EQ(stack.getTopScreen(), root);
  EXPECT_TRUE(root->isVisible());

  // Hiding the root by hand shows that popToRoot makes it visible again even when there is nothing
  // to delete.
  root->setVisible(false);
  stack.popToRoot();  // only the root: shown, nothing deleted
  EXPECT_TRUE(root->isVisible());
  EXPECT_EQ(deleted.size(), 3u);
}

TEST_F(ComponentStackTest, EmptyPushesAndEmptyStacksChangeNothing) {
  // A null push is ignored and does not count as a screen.
  stack.push(nullptr);
  EXPECT_EQ(stack.getNumScreens(), 0);
  stack.pop();
  stack.popToRoot();
  EXPECT_EQ(stack.getNumScreens(), 0);
  EXPECT_EQ(stack.getTopScreen(), nullptr);

  Push("root");
  stack.push(nullptr);
  EXPECT_EQ(stack.getNumScreens(), 1);
  EXPECT_TRUE(stack.getTopScreen()->isVisible());
  // Unlike popToRoot, pop removes the last screen as well, and it leaves no child components
  // behind.
  stack.pop();  // popping the only screen empties the stack
  EXPECT_EQ(stack.getNumScreens(), 0);
  EXPECT_EQ(stack.getNumChildComponents(), 0);
}

TEST_F(ComponentStackTest, ResizingReachesHiddenScreensToo) {
  juce::Component* root = Push("root");
  juce::Component* top = Push("top");
  stack.setBounds(0, 0, 320, 200);
  EXPECT_EQ(root->getBounds(), juce::Rectangle<int>(0, 0, 320, 200));
  EXPECT_EQ(top->getBounds(), juce::Rectangle<int>(0, 0, 320, 200));
}

// On destruction the order is root first, then top, which is the opposite of what repeated pops
// would give.
TEST(ComponentStack, DestroyingTheStackDeletesTheRootFirst) {
  std::vector<juce::String> deleted;
  {
    ComponentStack stack;
    stack.push(std::make_unique<Screen>(deleted, "root"));
    stack.push(std::make_unique<Screen>(deleted, "top"));
  }
  EXPECT_EQ(deleted, (std::vector<juce::String>{"root", "top"}));
}

TEST(ComponentStack, ScreensFindTheStackThatHoldsThem) {
  ComponentStack stack;
  auto holder = std::make_unique<juce::Component>();
  auto inner = std::make_unique<juce::Component>();
  holder->addAndMakeVisible(*inner);
  juce::Component* innerRaw = inner.get();
  stack.push(std::move(holder));
  EXPECT_EQ(innerRaw->findParentComponentOfClass<ComponentStack>(), &stack);
  // Detaches inner from the holder before the locals go out of scope, because inner is still owned
  // by its own unique_ptr.
  stack.getTopScreen()->removeChildComponent(innerRaw);
}

}  // namespace
