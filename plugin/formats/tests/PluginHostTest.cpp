// The built plug-in in a host: a JUCE host of our own loads the LV2 and VST3 bundles the build
// made and drives them through the real format wrappers, as a digital audio workstation would.
// Each test loads one format's bundle (a test program runs one test, see CMakeLists.txt), so
// one process never holds the two copies of the plug-in with their two network servers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/flat/PluginState_generated.h"
#include "testing/plugin/BusesLayouts.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::LayoutOf;

constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;
constexpr int kNumBlocks = 400;  // a little over four seconds of audio
constexpr int kLoadCycles = 20;
constexpr const char* kPluginName = "Orvane sender";
constexpr const char* kLv2StateKey = "StateString>";
constexpr int kEditorWidth = 500;
constexpr int kEditorHeight = 300;
constexpr int kPaintWaitMillis = 250;
constexpr int kScreenshotAttempts = 120;
constexpr int kScreenshotTimeoutMillis = 30000;
// A drawn editor (gradients, text, meters) has far more colours than an empty window.
constexpr int kMinimumColours = 50;

enum class Format { vst3, lv2 };

std::string formatName(Format format) { return format == Format::vst3 ? "VST3" : "LV2"; }

// Loads the bundle of one format and keeps the format object that made the instance.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(Format f) : format(f) {
    juce::OwnedArray<juce::PluginDescription> types;
    if (format == Format::vst3) {
      pluginFormat = std::make_unique<juce::VST3PluginFormat>();
      pluginFormat->findAllTypesForFile(types, ORVANE_VST3_BUNDLE);
    } else {
      pluginFormat = std::make_unique<juce::LV2PluginFormat>();
      (void)pluginFormat->searchPathsForPlugins(juce::FileSearchPath(ORVANE_LV2_FOLDER), true);
      pluginFormat->findAllTypesForFile(types, ORVANE_LV2_URI);
    }
    if (types.isEmpty()) {
      error = "no plug-in found in the bundle";
      return;
    }
    description = *types[0];
  }

  std::unique_ptr<juce::AudioPluginInstance> create() {
    juce::String message;
    auto made = pluginFormat->createInstanceFromDescription(description, kSampleRate, kBlockSize,
                                                            message);
    if (made == nullptr) error = message;
    return made;
  }

  Format format;
  std::unique_ptr<juce::AudioPluginFormat> pluginFormat;
  juce::PluginDescription description;
  juce::String error;
};

// The plug-in's own state bytes, as the host's session keeps them wrapped by each format:
// VST3 hosts keep the component state (the plug-in's bytes, then JUCE's private data), here
// base64 in JUCE's host XML; LV2 hosts keep a Turtle document in which the plug-in's bytes are
// one base64 string property.
juce::MemoryBlock innerState(Format format, const juce::MemoryBlock& hostState) {
  juce::MemoryBlock inner;
  if (format == Format::vst3) {
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(),
                                                            static_cast<int>(hostState.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr) return inner;
    (void)inner.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText());
  } else {
    const juce::String text = hostState.toString();
    const int key = text.indexOf(kLv2StateKey);
    if (key < 0) return inner;
    const int open = text.indexOfChar(key, '"');
    const int close = text.indexOfChar(open + 1, '"');
    (void)inner.fromBase64Encoding(text.substring(open + 1, close));
  }
  return inner;
}

juce::MemoryBlock withInnerState(Format format, const juce::MemoryBlock& hostState,
                                 const juce::MemoryBlock& inner) {
  if (format == Format::vst3) {
    auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(),
                                                      static_cast<int>(hostState.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr) return {};
    auto* component = xml->getChildByName("IComponent");
    component->deleteAllTextElements();
    component->addTextElement(inner.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary(*xml, wrapped);
    return wrapped;
  }
  const juce::String text = hostState.toString();
  const int key = text.indexOf(kLv2StateKey);
  if (key < 0) return {};
  const int open = text.indexOfChar(key, '"');
  const int close = text.indexOfChar(open + 1, '"');
  const juce::String replaced =
      text.substring(0, open + 1) + inner.toBase64Encoding() + text.substring(close);
  return juce::MemoryBlock(replaced.toRawUTF8(), replaced.getNumBytesAsUTF8() + 1);
}

juce::MemoryBlock packState(const flat::PluginStateT& state) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(flat::PluginState::Pack(builder, &state));
  return juce::MemoryBlock(builder.GetBufferPointer(), builder.GetSize());
}

// The plug-in's state as its wrapper hands it to the host, decoded; false when unreadable.
bool readState(Format format, juce::AudioPluginInstance& instance, flat::PluginStateT& state) {
  juce::MemoryBlock hostState;
  instance.getStateInformation(hostState);
  const juce::MemoryBlock inner = innerState(format, hostState);
  // Aligned for reading in place; VST3 adds JUCE's private data after the plug-in's bytes,
  // which the verifier does not mind.
  std::vector<uint64_t> aligned((inner.getSize() + 7) / 8);
  std::memcpy(aligned.data(), inner.getData(), inner.getSize());
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(aligned.data()), inner.getSize());
  if (inner.getSize() == 0 || !flat::VerifyPluginStateBuffer(verifier)) return false;
  flat::GetPluginState(aligned.data())->UnPackTo(&state);
  return true;
}

void writeState(Format format, juce::AudioPluginInstance& instance, const juce::MemoryBlock& inner) {
  juce::MemoryBlock hostState;
  instance.getStateInformation(hostState);
  const juce::MemoryBlock wrapped = withInnerState(format, hostState, inner);
  ASSERT_GT(wrapped.getSize(), 0u);
  instance.setStateInformation(wrapped.getData(), static_cast<int>(wrapped.getSize()));
}

void prepareStereo(juce::AudioPluginInstance& instance) {
  ASSERT_TRUE(instance.setBusesLayout(
      LayoutOf(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())));
  instance.setRateAndBufferSizeDetails(kSampleRate, kBlockSize);
  instance.prepareToPlay(kSampleRate, kBlockSize);
}

// A repeatable signal: noise on the left, a 1 kHz sine on the right, with values that need
// every bit of a float (and denormal-free, which the plug-in flushes).
juce::AudioBuffer<float> testSignal(int numSamples) {
  juce::AudioBuffer<float> signal(2, numSamples);
  juce::Random random(27);
  for (int i = 0; i < numSamples; ++i) {
    signal.setSample(0, i, random.nextFloat() * 1.6f - 0.8f);
    signal.setSample(1, i, 0.5f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi *
                                                                1000.0 * i / kSampleRate)));
  }
  return signal;
}

// Runs the signal through the instance in blocks of kBlockSize and smaller (hosts do both).
juce::AudioBuffer<float> process(juce::AudioPluginInstance& instance,
                                 const juce::AudioBuffer<float>& signal) {
  juce::AudioBuffer<float> output(signal);
  juce::MidiBuffer midi;
  int start = 0;
  int block = 0;
  while (start < output.getNumSamples()) {
    const int size = std::min(block % 5 == 4 ? kBlockSize / 3 : kBlockSize,
                              output.getNumSamples() - start);
    juce::AudioBuffer<float> view(output.getArrayOfWritePointers(), 2, start, size);
    instance.processBlock(view, midi);
    start += size;
    ++block;
  }
  return output;
}

bool bitIdentical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
  if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()) return false;
  for (int c = 0; c < a.getNumChannels(); ++c)
    if (std::memcmp(a.getReadPointer(c), b.getReadPointer(c),
                    sizeof(float) * static_cast<size_t>(a.getNumSamples())) != 0)
      return false;
  return true;
}

// Takes a picture of the editor's corner of the screen (the X server holds what the plug-in
// drew) into png; the number of colours in it, 0 when there is no picture.
int screenshotColours(const juce::File& png) {
  (void)png.deleteFile();
  juce::ChildProcess import;
  if (!import.start(juce::StringArray{
          "import", "-window", "root", "-crop",
          juce::String(kEditorWidth) + "x" + juce::String(kEditorHeight) + "+0+0",
          png.getFullPathName()}) ||
      !import.waitForProcessToFinish(kScreenshotTimeoutMillis))
    return 0;
  const juce::Image image = juce::ImageFileFormat::loadFrom(png);
  std::set<juce::uint32> colours;
  for (int y = 0; y < image.getHeight(); y += 2)
    for (int x = 0; x < image.getWidth(); x += 2) colours.insert(image.getPixelAt(x, y).getARGB());
  return static_cast<int>(colours.size());
}

class PluginHostTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    plugin = std::make_unique<LoadedPlugin>(GetParam());
    ASSERT_TRUE(plugin->error.isEmpty()) << plugin->error;
    instance = plugin->create();
    ASSERT_NE(instance, nullptr) << plugin->error;
  }
  void TearDown() override {
    instance.reset();
    plugin.reset();
  }

  std::unique_ptr<LoadedPlugin> plugin;
  std::unique_ptr<juce::AudioPluginInstance> instance;
};

TEST_P(PluginHostTest, ShowsItsNameWithStereoInAndOut) {
  EXPECT_EQ(plugin->description.name, kPluginName);
  EXPECT_EQ(instance->getName(), kPluginName);
  EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
  EXPECT_EQ(instance->getMainBusNumOutputChannels(), 2);
}

TEST_P(PluginHostTest, AcceptsOnlyStereoInAndStereoOut) {
  const auto mono = juce::AudioChannelSet::mono();
  const auto stereo = juce::AudioChannelSet::stereo();
  struct Case {
    const char* name;
    juce::AudioChannelSet in, out;
    bool accepted;
  };
  const Case cases[] = {
      {"mono in, stereo out", mono, stereo, false},
      {"stereo in, mono out", stereo, mono, false},
      {"mono in, mono out", mono, mono, false},
      {"stereo in, stereo out", stereo, stereo, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(instance->checkBusesLayoutSupported(LayoutOf(c.in, c.out)), c.accepted) << c.name;
  EXPECT_EQ(instance->getMainBusNumInputChannels(), 2);
}

TEST_P(PluginHostTest, PassesAudioThroughBitExactOverManyBlocks) {
  prepareStereo(*instance);
  const juce::AudioBuffer<float> signal = testSignal(kNumBlocks * kBlockSize);
  const juce::AudioBuffer<float> output = process(*instance, signal);
  EXPECT_TRUE(bitIdentical(signal, output));
  instance->releaseResources();
}

TEST_P(PluginHostTest, MutedPassThroughGivesSilenceAndStreamMuteDoesNot) {
  flat::PluginStateT state;
  ASSERT_TRUE(readState(GetParam(), *instance, state));
  state.passthrough_muted = true;
  writeState(GetParam(), *instance, packState(state));
  prepareStereo(*instance);
  const juce::AudioBuffer<float> signal = testSignal(50 * kBlockSize);
  const juce::AudioBuffer<float> muted = process(*instance, signal);
  // Silence in value: a muted negative sample may come out as -0.0.
  for (int c = 0; c < 2; ++c)
    EXPECT_EQ(muted.getMagnitude(c, 0, muted.getNumSamples()), 0.0f) << "channel " << c;

  state.passthrough_muted = false;
  state.stream_muted = true;
  writeState(GetParam(), *instance, packState(state));
  EXPECT_TRUE(bitIdentical(process(*instance, signal), signal));
  instance->releaseResources();
}

TEST_P(PluginHostTest, RoundTripsNameSourceIdAndBothMutes) {
  struct Case {
    const char* name;
    const char* sourceId;
    bool streamMuted, passthroughMuted;
  };
  const Case cases[] = {
      {"Studio B: mix bus", "0f8fad5bd9cb469fa16570867728950e", true, true},
      {"Ünïcödé ★ name", "source-2", false, true},
      {"x", "7", true, false},
      {"", "0f8fad5bd9cb469fa16570867728950f", false, false},
  };
  for (const Case& c : cases) {
    flat::PluginStateT wanted;
    wanted.stream_name = c.name;
    wanted.stream_source_id = c.sourceId;
    wanted.stream_muted = c.streamMuted;
    wanted.passthrough_muted = c.passthroughMuted;
    writeState(GetParam(), *instance, packState(wanted));
    flat::PluginStateT got;
    ASSERT_TRUE(readState(GetParam(), *instance, got)) << c.name;
    EXPECT_EQ(got.stream_name, wanted.stream_name);
    EXPECT_EQ(got.stream_source_id, wanted.stream_source_id);
    EXPECT_EQ(got.stream_muted, wanted.stream_muted) << c.name;
    EXPECT_EQ(got.passthrough_muted, wanted.passthrough_muted) << c.name;
  }
}

TEST_P(PluginHostTest, RefusesEmptyGarbageAndSourcelessStateWithoutChange) {
  flat::PluginStateT before;
  before.stream_name = "Kept";
  before.stream_source_id = "kept-source";
  before.stream_muted = true;
  writeState(GetParam(), *instance, packState(before));

  flat::PluginStateT sourceless;
  sourceless.stream_name = "Lost";
  sourceless.passthrough_muted = true;
  const char garbage[] = "\x01\x02 this is not a plug-in state \xff\xfe";
  struct Case {
    const char* name;
    juce::MemoryBlock bytes;
  };
  const Case cases[] = {
      {"empty", juce::MemoryBlock()},
      {"garbage", juce::MemoryBlock(garbage, sizeof garbage)},
      {"a state without a source id", packState(sourceless)},
  };
  for (const Case& c : cases) {
    writeState(GetParam(), *instance, c.bytes);
    flat::PluginStateT after;
    ASSERT_TRUE(readState(GetParam(), *instance, after)) << c.name;
    EXPECT_EQ(after.stream_name, before.stream_name) << c.name;
    EXPECT_EQ(after.stream_source_id, before.stream_source_id) << c.name;
    EXPECT_EQ(after.stream_muted, before.stream_muted) << c.name;
    EXPECT_EQ(after.passthrough_muted, before.passthrough_muted) << c.name;
  }
}

// Run under AddressSanitizer (the host is built with it): every cycle makes the process's
// server, prepares, processes and tears everything down again.
TEST_P(PluginHostTest, LoadsAndUnloadsTwentyTimes) {
  instance.reset();
  const juce::AudioBuffer<float> signal = testSignal(8 * kBlockSize);
  for (int cycle = 0; cycle < kLoadCycles; ++cycle) {
    auto cycled = plugin->create();
    ASSERT_NE(cycled, nullptr) << "cycle " << cycle << ": " << plugin->error;
    prepareStereo(*cycled);
    EXPECT_TRUE(bitIdentical(process(*cycled, signal), signal)) << "cycle " << cycle;
    cycled->releaseResources();
  }
}

// The editor of a plug-in in a host is a window of the host's, so this needs a display: it is
// registered to run under xvfb-run (CMakeLists.txt) and skipped where there is none. The
// screen's picture is taken from the X server, which holds what the plug-in drew.
TEST_P(PluginHostTest, OpensTheEditorInAWindowOfTheHost) {
  if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
    GTEST_SKIP() << "no display; run under xvfb-run";
  prepareStereo(*instance);
  std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->getWidth(), kEditorWidth);
  EXPECT_EQ(editor->getHeight(), kEditorHeight);
  editor->setTopLeftPosition(0, 0);
  editor->addToDesktop(0);
  editor->setVisible(true);

  // The plug-in paints on its own time: take pictures until one shows the drawn editor.
  const juce::File folder = orvane::testing::SnapshotFolder();
  (void)folder.createDirectory();
  const juce::File png = folder.getChildFile("plugin-editor-in-host-" + formatName(GetParam()) + ".png");
  int colours = 0;
  for (int attempt = 0; attempt < kScreenshotAttempts && colours < kMinimumColours; ++attempt) {
    orvane::testing::PumpMessages(kPaintWaitMillis);
    colours = screenshotColours(png);
  }
  editor.reset();
  instance->releaseResources();
  EXPECT_GE(colours, kMinimumColours) << png.getFullPathName().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginHostTest, ::testing::Values(Format::vst3, Format::lv2),
                         [](const ::testing::TestParamInfo<Format>& param) {
                           return formatName(param.param);
                         });

}  // namespace
