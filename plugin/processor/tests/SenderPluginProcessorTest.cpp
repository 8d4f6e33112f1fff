/*
 * Drives the sender plug-in through its factory: bus layouts, in-place pass-through and muting,
 * refused or channel-less prepares, saving and restoring state, instance counting around the
 * shared server assembly, and the editor's frame. Processors are held by unique_ptr or on the
 * stack, so each test ends with its instances destroyed and unregistered. LogLines taps the
 * plug-in log to count lines. AllocationFailure makes saving run out of memory one allocation at a
 * time, on the test's thread only.
 */
#include "plugin/processor/SenderPluginProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "plugin/CustomSink.h"
#include "plugin/Logging.h"
#include "plugin/PluginInstanceRegistry.h"
#include "plugin/PluginStateFormat.h"
#include "plugin/StreamPublisher.h"
#include "plugin/processor/SenderPluginProcessorEditor.h"
#include "plugin/processor/tests/AllocationFailure.h"
#include "plugin/ui/SenderDashboardView.h"
#include "testing/plugin/BusesLayouts.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

// Every test constructs the plug-in, whose first instance starts the network server: the test
// program runs in a private network namespace (scripts/netns-run), as all of `make test` does.

namespace {

using orvane::testing::LayoutOf;

// The rate and block size of a normal prepare; both are positive, so prepareToPlay accepts them.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The plug-in log's lines while alive, through the observer of its own sink (on the logging
// thread: counting flushes the logger first).
class LogLines {
 public:
  // If the plug-in logger has no CustomSink, nothing is observed and every count is zero.
  LogLines() {
    for (const auto& sink : pluginLogger().sinks())
      if (auto custom = std::dynamic_pointer_cast<CustomSink>(sink)) sink_ = custom;
    if (sink_)
      sink_->setObserver([this](const spdlog::details::log_msg& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(message.payload.data(), message.payload.size());
      });
  }
  // The observer captures this, so it is removed before the lines go.
  ~LogLines() {
    if (sink_) sink_->setObserver(nullptr);
  }
  int count(const std::string& fragment) const {
    // Flushing first hands lines logged so far to the observer before they are counted.
    pluginLogger().flush();
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<CustomSink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

juce::AudioBuffer<float> signal(int numChannels, int numSamples) {
  juce::AudioBuffer<float> buffer(numChannels, numSamples);
  // A fixed seed gives the same samples, in -0.5 to 0.5, on every run.
  juce::Random random(5201);
  for (int c = 0; c < numChannels; ++c)
    for (int i = 0; i < numSamples; ++i) buffer.setSample(c, i, random.nextFloat() - 0.5f);
  return buffer;
}

bool sameSamples(const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b,
                 int channelB) {
  // A bitwise comparison, so pass-through must leave samples untouched. It reads a's length from
  // b, so b must be at least as long.
  return std::memcmp(a.getReadPointer(channelA), b.getReadPointer(channelB),
                     sizeof(float) * static_cast<size_t>(a.getNumSamples())) == 0;
}

bool anyStreamPublished(SenderPluginProcessor& processor) {
  AudioNetSender& sender = processor.getSender();
  for (int i = 0; i < sender.getNumPublishers(); ++i)
    if (sender.getPublisher(i).isPublished()) return true;
  return false;
}

flat::PluginStateT stateOf(SenderPluginProcessor& processor) {
  juce::MemoryBlock block;
  processor.getStateInformation(block);
  flat::PluginStateT state;
  // A failed unpack is reported here and leaves the returned state default-constructed.
  EXPECT_TRUE(unpackPluginState(block.getData(), block.getSize(), state));
  return state;
}

// Only these four fields are compared.
void expectSameState(const flat::PluginStateT& a, const flat::PluginStateT& b) {
  EXPECT_EQ(a.stream_name, b.stream_name);
  EXPECT_EQ(a.stream_source_id, b.stream_source_id);
  EXPECT_EQ(a.stream_muted, b.stream_muted);
  EXPECT_EQ(a.passthrough_muted, b.passthrough_muted);
}

// The factory returns a base pointer; it is always a SenderPluginProcessor.
std::unique_ptr<SenderPluginProcessor> makeProcessor() {
  return std::unique_ptr<SenderPluginProcessor>(
      static_cast<SenderPluginProcessor*>(createPluginFilter()));
}

TEST(SenderPluginProcessor, HasStereoInputAndOutputBusesAndItsName) {
  auto processor = makeProcessor();
  EXPECT_EQ(processor->getName(), "Orvane sender");
  ASSERT_EQ(processor->getBusCount(true), 1);
  ASSERT_EQ(processor->getBusCount(false), 1);
  EXPECT_EQ(processor->getBus(true, 0)->getName(), "Input");
  EXPECT_EQ(processor->getBus(false, 0)->getName(), "Output");
  EXPECT_EQ(processor->getTotalNumInputChannels(), 2);
  EXPECT_EQ(processor->getTotalNumOutputChannels(), 2);
  // Checks that the class's alignas(64) holds for an instance made on the heap.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(processor.get()) % 64, 0u);
}

TEST(SenderPluginProcessor, AcceptsOnlyStereoInAndStereoOut) {
  auto processor = makeProcessor();
  const auto mono = juce::AudioChannelSet::mono();
  const auto stereo = juce::AudioChannelSet::stereo();
  const auto disabled = juce::AudioChannelSet::disabled();
  struct Case {
    const char* name;
    juce::AudioChannelSet in, out;
    bool accepted;
  } cases[] = {
      {"mono in, stereo out", mono, stereo, false},
      {"stereo in, mono out", stereo, mono, false},
      {"mono in, mono out", mono, mono, false},
      {"disabled in", disabled, stereo, false},
      {"disabled out", stereo, disabled, false},
      {"5.1 in and out", juce::AudioChannelSet::create5point1(),
       juce::AudioChannelSet::create5point1(), false},
      {"stereo in, stereo out", stereo, stereo, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(processor->checkBusesLayoutSupported(LayoutOf(c.in, c.out)), c.accepted) << c.name;
  // A default layout has no buses, so both main channel sets are disabled and the layout is
  // refused.
  juce::AudioProcessor::BusesLayout none;
  EXPECT_FALSE(processor->checkBusesLayoutSupported(none)) << "no buses";
}

TEST(SenderPluginProcessor, PassesAudioThroughInPlaceAndSilencesItWhenMuted) {
  auto processor = makeProcessor();
  processor->prepareToPlay(kRate, kBlock);
  EXPECT_TRUE(anyStreamPublished(*processor));
  const juce::AudioBuffer<float> input = signal(2, kBlock);
  juce::AudioBuffer<float> buffer(input);
  juce::MidiBuffer midi;
  processor->processBlock(buffer, midi);
  EXPECT_TRUE(sameSamples(buffer, 0, input, 0));
  EXPECT_TRUE(sameSamples(buffer, 1, input, 1));

  // The passthrough mute silences the outgoing buffer: channel 0's magnitude must be exactly zero.
  processor->getSender().setMuted(AudioNetSender::kPassthroughMute, true);
  buffer.makeCopyOf(input);
  processor->processBlock(buffer, midi);
  EXPECT_EQ(buffer.getMagnitude(0, kBlock), 0.0f);
  // Releasing takes the streams down again.
  processor->releaseResources();
  EXPECT_FALSE(anyStreamPublished(*processor));
}

TEST(SenderPluginProcessor, BufferWithFewerChannelsThanTheLayoutPassesOnlyThose) {
  auto processor = makeProcessor();
  processor->prepareToPlay(kRate, kBlock);
  const juce::AudioBuffer<float> input = signal(1, kBlock);
  juce::AudioBuffer<float> buffer(input);
  juce::MidiBuffer midi;
  // Traced: the layout has 2 inputs and 2 outputs, but n is 1, so the sender gets 1 channel each
  // way, and the clearing loop, from 2 to min(2, 1), runs zero times.
  processor->processBlock(buffer, midi);
  EXPECT_TRUE(sameSamples(buffer, 0, input, 0));
  juce::AudioBuffer<float> empty(0, kBlock);
  // A buffer with no channels gives the sender zero channels; only the call's survival is checked.
  processor->processBlock(empty, midi);
  processor->releaseResources();
}

// A processor that takes any layout, to reach a prepare with no input channels at all.
class AnyLayoutProcessor : public SenderPluginProcessor {
 public:
  // setBusesLayout asks this method, so a disabled input becomes reachable.
  bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }
};

TEST(SenderPluginProcessor, PrepareWithoutInputChannelsPublishesNothing) {
  AnyLayoutProcessor processor;
  ASSERT_TRUE(processor.setBusesLayout(
      LayoutOf(juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo())));
  ASSERT_EQ(processor.getTotalNumInputChannels(), 0);
  // With zero input channels, prepareToPlay returns before the sender is prepared.
  processor.prepareToPlay(kRate, kBlock);
  EXPECT_FALSE(anyStreamPublished(processor));
  juce::AudioBuffer<float> buffer = signal(2, kBlock);
  juce::MidiBuffer midi;
  // Traced: ins is 0 and outs and n are 2, so the loop clears channels 0 and 1 after the sender
  // runs.
  processor.processBlock(buffer, midi);
  EXPECT_EQ(buffer.getMagnitude(0, kBlock), 0.0f) << "outputs without inputs are cleared";
}

TEST(SenderPluginProcessor, PrepareWithoutRateOrBlockSizeIsRefusedWithALogLine) {
  auto processor = makeProcessor();
  struct Case {
    const char* name;
    double rate;
    int block;
  } cases[] = {
      {"zero rate", 0.0, kBlock},  {"negative rate", -48000.0, kBlock},
      {"NaN rate", std::nan(""), kBlock}, {"zero block", kRate, 0},
      {"negative block", kRate, -1},
  };
  for (const Case& c : cases) {
    // A fresh LogLines per case makes each count that case's lines alone.
    LogLines log;
    processor->prepareToPlay(c.rate, c.block);
    EXPECT_FALSE(anyStreamPublished(*processor)) << c.name;
    EXPECT_EQ(log.count("Refusing to prepare with the sample rate"), 1) << c.name;
  }
  // The refusals left the processor usable: a valid prepare publishes.
  processor->prepareToPlay(kRate, kBlock);
  EXPECT_TRUE(anyStreamPublished(*processor));
}

TEST(SenderPluginProcessor, StateRoundTripsNameSourceIdAndBothMutes) {
  auto processor = makeProcessor();
  flat::PluginStateT wanted;
  wanted.stream_name = "Control room";
  wanted.stream_source_id = "3c0a1d1e5b7f4e2a9d6c8b0a1f2e3d4c";
  wanted.stream_muted = true;
  wanted.passthrough_muted = true;
  const std::vector<uint8_t> bytes = packPluginState(wanted);
  // Restoring a packed state, then saving, must give it back.
  processor->setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
  expectSameState(stateOf(*processor), wanted);

  auto other = makeProcessor();
  juce::MemoryBlock saved;
  // The saved bytes move to a second instance, as a host moves a session.
  processor->getStateInformation(saved);
  other->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
  expectSameState(stateOf(*other), wanted);
  // The restored name also reaches the sender's stream info.
  EXPECT_EQ(other->getSender().getStreamInfo().name, "Control room");
}

// Every allocation of saving the state fails in turn: each failure leaves the host's block
// empty and logs one error line; the call never throws, and the next call saves the state.
TEST(SenderPluginProcessor, StateThatCannotBeSavedLeavesTheHostsBlockEmptyAndIsLogged) {
  auto processor = makeProcessor();
  flat::PluginStateT wanted;
  // Too long for a short-string buffer, so copying the name allocates and that allocation can be
  // failed.
  wanted.stream_name = "A name longer than any short-string buffer holds";
  wanted.stream_source_id = "3c0a1d1e5b7f4e2a9d6c8b0a1f2e3d4c";
  wanted.stream_muted = true;
  const std::vector<uint8_t> wantedBytes = packPluginState(wanted);
  processor->setStateInformation(wantedBytes.data(), static_cast<int>(wantedBytes.size()));

  constexpr unsigned kMostAllocations = 100;
  unsigned failures = 0;
  // Round skip fails allocation skip + 1. The first round in which no allocation failed saved with
  // at most skip allocations, so the whole state must be there.
  for (unsigned skip = 0; skip < kMostAllocations; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip + 1) + " fails");
    juce::MemoryBlock block;
    // LogLines is made before the scope is armed, so its own allocations are not counted. The
    // observer runs on the logging thread, which is never failed.
    LogLines log;
    bool failed = false;
    {
      // The scope closes before unpacking and counting, so those allocate normally.
      AllocationFailure failOne(skip);
      EXPECT_NO_THROW(processor->getStateInformation(block));
      failed = failOne.hasFailed();
    }
    if (!failed) {
      // Past the last allocation: the whole state.
      flat::PluginStateT saved;
      ASSERT_TRUE(unpackPluginState(block.getData(), block.getSize(), saved));
      expectSameState(saved, wanted);
      break;
    }
    ++failures;
    EXPECT_EQ(block.getSize(), 0u);
    // The logged line is the exception's what() text, expected to contain "std::bad_alloc".
    EXPECT_EQ(log.count("std::bad_alloc"), 1);
  }
  // At least: the state object, its two strings and the packed bytes.
  EXPECT_GE(failures, 4u) << "the state, its two strings and the packed bytes at least";
  EXPECT_LT(failures, kMostAllocations);
  // The failed saves changed nothing: the state still saves in full.
  expectSameState(stateOf(*processor), wanted);
}

TEST(SenderPluginProcessor, EmptyGarbageAndSourcelessStatesChangeNothing) {
  auto processor = makeProcessor();
  const flat::PluginStateT before = stateOf(*processor);
  // A state with a name and a mute but no source id, which the sender must refuse.
  flat::PluginStateT sourceless;
  sourceless.stream_name = "Lost";
  sourceless.stream_muted = true;
  const std::vector<uint8_t> sourcelessBytes = packPluginState(sourceless);
  std::vector<uint8_t> garbage(64);
  juce::Random random(27);
  for (auto& byte : garbage) byte = static_cast<uint8_t>(random.nextInt(256));
  // Half of a valid packed state, so its offsets point past its end.
  std::vector<uint8_t> truncated = packPluginState(stateOf(*processor));
  truncated.resize(truncated.size() / 2);

  struct Case {
    const char* name;
    const void* data;
    int size;
    const char* line;
  } cases[] = {
      {"no bytes", garbage.data(), 0, "No data given"},
      {"negative size", garbage.data(), -5, "No data given"},
      {"null data", nullptr, 12, "No data given"},
      {"random bytes", garbage.data(), static_cast<int>(garbage.size()),
       "Invalid data received, cannot restore state"},
      {"truncated state", truncated.data(), static_cast<int>(truncated.size()),
       "Invalid data received, cannot restore state"},
      {"no source id", sourcelessBytes.data(), static_cast<int>(sourcelessBytes.size()),
       "Stream source id is empty"},
  };
  for (const Case& c : cases) {
    LogLines log;
    processor->setStateInformation(c.data, c.size);
    EXPECT_EQ(log.count(c.line), 1) << c.name;
    // Every refused state must leave the state saved at the start.
    expectSameState(stateOf(*processor), before);
  }
}

TEST(SenderPluginProcessor, InstancesComeAndGoWithTheirLogLines) {
  PluginInstanceRegistry& registry = getPluginInstanceRegistry();
  // Counts are taken relative to instances already alive, so the checks do not depend on a zero
  // start.
  const int before = registry.numInstances.load();
  LogLines log;
  auto first = makeProcessor();
  AudioNetServerAssembly* const shared = &first->getAssembly();
  const kit::String serverName = shared->getServerName();
  {
    auto second = makeProcessor();
    EXPECT_EQ(registry.numInstances.load(), before + 2);
    // The second instance shares the assembly the first one made.
    EXPECT_EQ(&second->getAssembly(), shared);
    // Both publish on the one shared server.
    first->prepareToPlay(kRate, kBlock);
    second->prepareToPlay(kRate, kBlock);
    EXPECT_TRUE(anyStreamPublished(*first));
    EXPECT_TRUE(anyStreamPublished(*second));
  }
  // Destroying the second removes only its registry entry and its own streams.
  EXPECT_EQ(registry.numInstances.load(), before + 1);
  EXPECT_TRUE(anyStreamPublished(*first)) << "the other instance's end leaves this one's streams";
  EXPECT_EQ(&first->getAssembly(), shared);
  EXPECT_EQ(first->getAssembly().getServerName(), serverName);
  EXPECT_TRUE(first->getAssembly().isServerStarted());
  // The last instance lets go of the shared assembly, so it is destroyed.
  first.reset();
  EXPECT_EQ(registry.numInstances.load(), before);
  // The last instance took the assembly with it: the next one starts a server of a new name.
  auto next = makeProcessor();
  // A server of a new name shows that a fresh assembly was made.
  EXPECT_NE(next->getAssembly().getServerName(), serverName);
  next.reset();
  // Instances first and next each brought the count to before + 1, and second brought it to before
  // + 2. Second's removal left before + 1; first's and next's each left before.
  EXPECT_EQ(log.count("Added plugin instance (now " + std::to_string(before + 1) + " total)"), 2);
  EXPECT_EQ(log.count("Added plugin instance (now " + std::to_string(before + 2) + " total)"), 1);
  EXPECT_EQ(log.count("Removed plugin instance (" + std::to_string(before + 1) + " left)"), 1);
  EXPECT_EQ(log.count("Removed plugin instance (" + std::to_string(before) + " left)"), 2);
  // One line for each of the three instances made here.
  EXPECT_EQ(log.count("Running as standalone"), 3);
}

TEST(SenderPluginProcessorEditor, HoldsTheMainViewAtFiveHundredByThree) {
  auto processor = makeProcessor();
  processor->prepareToPlay(kRate, kBlock);
  // createEditorIfNeeded hands over an editor the test owns from here on.
  std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
  ASSERT_NE(editor, nullptr);
  auto* ours = dynamic_cast<SenderPluginProcessorEditor*>(editor.get());
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, 500, 300));
  EXPECT_FALSE(editor->isResizable());
  EXPECT_TRUE(ours->getMainView().isVisible());
  EXPECT_EQ(ours->getMainView().getBounds(), editor->getLocalBounds());
  // The main view's first screen is the dashboard.
  EXPECT_NE(dynamic_cast<SenderDashboardView*>(ours->getMainView().getStack().getScreen(0)),
            nullptr);
  orvane::testing::PumpMessages();
  const juce::File png = orvane::testing::WriteSnapshot(*editor, "plugin-editor");
  EXPECT_TRUE(png.existsAsFile());
  // The editor holds the processor's sender, so it is deleted before the processor is released and
  // destroyed.
  editor.reset();
  processor->releaseResources();
}

}  // namespace
