#ifndef PLUGIN_UI_TESTS_UITESTSUPPORT_H
#define PLUGIN_UI_TESTS_UITESTSUPPORT_H

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/ui/Palette.h"
#include "plugin/ui/PurpleLookAndFeel.h"

namespace ui_testing {

// Stands in for the editor's main view in pictures: paints the common background and carries
// the purple look-and-feel for everything inside it (and gives it back when it goes).
class Backdrop : public juce::Component {
 public:
  Backdrop(int width, int height) {
    setLookAndFeel(&getPurpleLookAndFeel());
    setBounds(0, 0, width, height);
  }
  ~Backdrop() override { setLookAndFeel(nullptr); }

  void paint(juce::Graphics& g) override { g.fillAll(Palette::background); }
};

}  // namespace ui_testing

#endif
