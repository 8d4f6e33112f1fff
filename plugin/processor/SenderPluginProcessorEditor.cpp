/*
 * Builds the editor as a fixed-size frame whose only child, the main view, is given the
 * processor's sender and context and always fills the frame.
 */
#include "plugin/processor/SenderPluginProcessorEditor.h"

#include "plugin/processor/SenderPluginProcessor.h"

SenderPluginProcessorEditor::SenderPluginProcessorEditor(SenderPluginProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      mainView(owner.getSender(), std::shared_ptr<PluginContext>(owner.getContext())) {
  addAndMakeVisible(mainView);
  setSize(kWidth, kHeight);
}

SenderPluginProcessorEditor::~SenderPluginProcessorEditor() = default;

void SenderPluginProcessorEditor::resized() { mainView.setBounds(getLocalBounds()); }
