#ifndef PLUGIN_PROCESSOR_SENDERPLUGINPROCESSOR_H
#define PLUGIN_PROCESSOR_SENDERPLUGINPROCESSOR_H

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/AudioNetSender.h"
#include "plugin/AudioNetServerAssembly.h"
#include "plugin/SenderPluginContext.h"

// The plug-in as hosts see it: one per plug-in instance, made only by createPluginFilter. It
// pins the process's shared server assembly (the first instance makes it, the last one
// destroys it), owns the instance's sender, which does all per-block work, and the context its
// editors get, and turns the host's calls into calls on these. Stereo in and stereo out only.
//
// Threads: processBlock on the host's audio thread (the sender's real-time path only);
// prepareToPlay, releaseResources, the state calls, construction and destruction on threads the
// host chooses, never together with this instance's processBlock; the editor on the message
// thread. Instances on different threads share the assembly under its holder's spin lock.
//
// Ownership: owns the sender and the context; shares the assembly with every instance of the
// process. Editors it makes never outlive it.
//
// Failures: an exception out of the assembly's construction leaves the constructor. Preparing
// and releasing never throw: failures are logged and the processor stays usable. Saving the
// state never throws: when it fails (out of memory) the host's block is left as it came,
// empty, and the failure is logged. Restoring a state never throws; empty, unreadable and
// refused states change nothing.
class alignas(64) SenderPluginProcessor : public juce::AudioProcessor {
 public:
  SenderPluginProcessor();
  ~SenderPluginProcessor() override;

  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
  void releaseResources() override;
  // audio thread: lock-free, no allocation
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  double getTailLengthSeconds() const override;
  bool acceptsMidi() const override;
  bool producesMidi() const override;
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override;
  int getNumPrograms() override;
  int getCurrentProgram() override;
  void setCurrentProgram(int index) override;
  const juce::String getProgramName(int index) override;
  void changeProgramName(int index, const juce::String& newName) override;
  void getStateInformation(juce::MemoryBlock& destData) override;
  void setStateInformation(const void* data, int sizeInBytes) override;
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

  AudioNetSender& getSender() { return sender; }
  // The process's shared assembly this instance holds.
  AudioNetServerAssembly& getAssembly() const { return assembly.get(); }
  std::shared_ptr<SenderPluginContext> getContext() const { return context; }

  static constexpr const char* kName = "Orvane sender";

 private:
  static BusesProperties stereoBuses();

  juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
  AudioNetSender sender;
  std::shared_ptr<SenderPluginContext> context;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SenderPluginProcessor)
};

// The plug-in formats' factory: a new SenderPluginProcessor, owned by the caller.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

#endif
