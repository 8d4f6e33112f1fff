// The test host's main function. Beside what every JUCE test program does (JUCE set up, a fresh
// HOME), it does for X what a workstation does and JUCE leaves to applications of its own:
// Xlib's thread support, since the host's and the plug-in's JUCE both talk to the display from
// their threads, and an X error handler that reports instead of ending the process (Xlib's
// default), since without a window manager some window queries are refused.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "testing/support/TemporaryHome.h"

namespace {

int reportXError(Display*, XErrorEvent* event) {
  std::fprintf(stderr, "X error %d (request %d) ignored\n", event->error_code, event->request_code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  (void)XInitThreads();
  (void)XSetErrorHandler(reportXError);
  orvane::testing::TemporaryHome home;
  int result = 0;
  {
    juce::ScopedJuceInitialiser_GUI juce;
    result = RUN_ALL_TESTS();
  }
  return result;
}
