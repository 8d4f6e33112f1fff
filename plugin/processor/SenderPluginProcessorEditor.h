#ifndef PLUGIN_PROCESSOR_SENDERPLUGINPROCESSOREDITOR_H
#define PLUGIN_PROCESSOR_SENDERPLUGINPROCESSOREDITOR_H

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/ui/SenderMainView.h"

class SenderPluginProcessor;

// The plug-in's editor: a fixed 500 x 300 frame around the main view of the processor's sender.
//
// Threads: message thread only. Ownership: owns the main view; the processor outlives it (the
// host deletes editors before their processor).
class SenderPluginProcessorEditor : public juce::AudioProcessorEditor {
 public:
  static constexpr int kWidth = 500;
  static constexpr int kHeight = 300;

  explicit SenderPluginProcessorEditor(SenderPluginProcessor& owner);
  ~SenderPluginProcessorEditor() override;

  void resized() override;

  SenderMainView& getMainView() { return mainView; }

 private:
  SenderMainView mainView;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderPluginProcessorEditor)
};

#endif
