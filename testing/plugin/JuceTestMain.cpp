// The main function of every test program that uses JUCE: JUCE's GUI classes need the message
// manager and its thread set up before the first test and torn down after the last. HOME is a
// fresh temporary folder for the whole program, so the plug-in's per-user files (settings, log,
// configuration) never land in the real user's home, whoever starts the tests.

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "testing/support/TemporaryHome.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orvane::testing::TemporaryHome home;
  int result = 0;
  {
    juce::ScopedJuceInitialiser_GUI juce;
    result = RUN_ALL_TESTS();
  }
  return result;
}
