#ifndef PLUGIN_UI_CONTENTBASEVIEW_H
#define PLUGIN_UI_CONTENTBASEVIEW_H

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/ui/HorizontalDropShadow.h"

// The base of every screen: a header with a title, an optional subtitle with a pencil button
// after it, a menu button at the top right, an optional back button before the title and a
// shadow under the header, laid out for one of the header sizes 0 to 3. Screens call the base
// resized first and lay out their own controls within getContentBounds.
//
// The back button pops the ComponentStack that holds the screen; the menu button runs onMenu,
// by default popping that stack to its root. Either may delete this screen from inside the
// button's own click: the actions are copied before they run and touch nothing afterwards.
// Message thread only.
class ContentBaseView : public juce::Component {
 public:
  // Menu icons: 1 close, 2 gear, 3 info; any other value gives no menu button.
  enum MenuIcon { kNoMenuIcon = 0, kCloseIcon = 1, kGearIcon = 2, kInfoIcon = 3 };

  ContentBaseView(int titleSize, int menuIcon);
  ~ContentBaseView() override;

  std::function<void()> onMenu;
  std::function<void()> onEditSubtitle;

  void setTitle(const juce::String& title);
  void setSubtitle(const juce::String& subtitle);
  // These do not lay out again; the next resized reads the back button's visibility.
  void setMenuButtonVisible(bool visible);
  void setBackButtonVisible(bool visible);
  void setEditSubtitleButtonVisible(bool visible);

  juce::Rectangle<int> getContentBounds() const { return contentBounds_; }
  int getTitleSize() const { return titleSize_; }

  void resized() override;

  // For tests and screens that style or probe the header's parts.
  juce::DrawableButton& getMenuButton() { return menuButton_; }
  juce::DrawableButton& getBackButton() { return backButton_; }
  juce::DrawableButton& getEditSubtitleButton() { return pencilButton_; }
  juce::Label& getTitleLabel() { return titleLabel_; }
  juce::Label& getSubtitleLabel() { return subtitleLabel_; }
  HorizontalDropShadow& getDropShadow() { return dropShadow_; }

 private:
  void runMenuAction();
  void runEditSubtitleAction();
  void goBack();

  const int titleSize_;
  juce::DrawableButton menuButton_;
  juce::DrawableButton backButton_;
  juce::Label titleLabel_;
  juce::Label subtitleLabel_;
  juce::DrawableButton pencilButton_;
  HorizontalDropShadow dropShadow_;
  juce::Rectangle<int> contentBounds_;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ContentBaseView)
};

#endif
