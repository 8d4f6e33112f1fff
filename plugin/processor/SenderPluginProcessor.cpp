#include "plugin/processor/SenderPluginProcessor.h"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "plugin/Logging.h"
#include "plugin/PluginInstanceRegistry.h"
#include "plugin/PluginStateFormat.h"
#include "plugin/processor/SenderPluginProcessorEditor.h"

namespace {

// Host calls must not throw: whatever the sender throws ends as an error line here.
template <typename Function>
void logExceptions(Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    logError("{}", e.what());
  } catch (...) {
    logError("Caught unknown exception");
  }
}

}  // namespace

juce::AudioProcessor::BusesProperties SenderPluginProcessor::stereoBuses() {
  return BusesProperties()
      .withInput("Input", juce::AudioChannelSet::stereo(), true)
      .withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

SenderPluginProcessor::SenderPluginProcessor()
    : juce::AudioProcessor(stereoBuses()),
      sender(&assembly.get()),
      context(std::make_shared<SenderPluginContext>()) {
  pluginInstanceAdded(getPluginInstanceRegistry());
}

SenderPluginProcessor::~SenderPluginProcessor() {
  pluginInstanceRemoved(getPluginInstanceRegistry());
  // The members go in reverse order: the context, the sender (its publishers released first),
  // then this instance's hold on the assembly.
}

const juce::String SenderPluginProcessor::getName() const { return kName; }

void SenderPluginProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
  // A host that hands over no rate or no block size cannot be streamed for: nothing is
  // prepared rather than funnels sized for empty blocks or converters with no ratio.
  if (!(sampleRate > 0.0) || maximumExpectedSamplesPerBlock <= 0) {
    logError("Refusing to prepare with the sample rate {} and the block size {}",
             sampleRate, maximumExpectedSamplesPerBlock);
    return;
  }
  const int numInputChannels = getTotalNumInputChannels();
  if (numInputChannels <= 0) return;
  logExceptions([&] {
    (void)sender.prepareToPlay(sampleRate, numInputChannels, maximumExpectedSamplesPerBlock);
  });
}

void SenderPluginProcessor::releaseResources() {
  logExceptions([&] { sender.releaseResources(); });
}

// audio thread: lock-free, no allocation
void SenderPluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  juce::ScopedNoDenormals noDenormals;
  const int ins = getTotalNumInputChannels();
  const int outs = getTotalNumOutputChannels();
  const int n = buffer.getNumChannels();
  const int numSamples = buffer.getNumSamples();
  float* const* channels = buffer.getArrayOfWritePointers();
  sender.processBlock(channels, std::min(ins, n), numSamples, channels, std::min(outs, n));
  // Only channels the buffer holds: a host may hand over fewer than the layout's.
  for (int channel = ins; channel < std::min(outs, n); ++channel) buffer.clear(channel, 0, numSamples);
}

double SenderPluginProcessor::getTailLengthSeconds() const { return 0.0; }

bool SenderPluginProcessor::acceptsMidi() const { return false; }

bool SenderPluginProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* SenderPluginProcessor::createEditor() {
  return new SenderPluginProcessorEditor(*this);
}

bool SenderPluginProcessor::hasEditor() const { return true; }

int SenderPluginProcessor::getNumPrograms() { return 1; }

int SenderPluginProcessor::getCurrentProgram() { return 0; }

void SenderPluginProcessor::setCurrentProgram(int) {}

const juce::String SenderPluginProcessor::getProgramName(int) { return {}; }

void SenderPluginProcessor::changeProgramName(int, const juce::String&) {}

void SenderPluginProcessor::getStateInformation(juce::MemoryBlock& destData) {
  // Taking and packing the state allocates. The bytes go into the host's block only once they
  // are all there, and the block's insert changes nothing when it throws: a failure leaves the
  // block as the host gave it.
  logExceptions([&] {
    const std::unique_ptr<flat::PluginStateT> state = sender.getState();
    const std::vector<uint8_t> bytes = packPluginState(*state);
    destData.insert(bytes.data(), bytes.size(), 0);
  });
}

void SenderPluginProcessor::setStateInformation(const void* data, int sizeInBytes) {
  // The host hands back whatever its session holds; nothing of it may throw into the host.
  logExceptions([&] {
    logTrace("Restore state of {} bytes", sizeInBytes);
    if (data == nullptr || sizeInBytes <= 0) {
      logWarn("No data given");
      return;
    }
    flat::PluginStateT state;
    if (!unpackPluginState(data, static_cast<size_t>(sizeInBytes), state)) {
      logError("Invalid data received, cannot restore state");
      return;
    }
    (void)sender.restoreState(state);
  });
}

bool SenderPluginProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
  const juce::AudioChannelSet in = layouts.getMainInputChannelSet();
  const juce::AudioChannelSet out = layouts.getMainOutputChannelSet();
  if (in.isDisabled() || out.isDisabled()) return false;
  if (out != juce::AudioChannelSet::stereo()) return false;
  return in == out;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new SenderPluginProcessor(); }
