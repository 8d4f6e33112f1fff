/*
 * Tests the stream settings screen, which edits a pending copy of the sender's stream name and
 * source ID and writes it back on Save or Return. The fixture gives a FakeAssemblySender the name
 * "Studio" and a 32-character source ID. open() builds the screen from a parsed configuration
 * text, places it over a 500×300 backdrop and pumps messages so that posted updates have arrived.
 * Save is on while the pending copy differs from the sender, and off whenever the source ID is
 * blank; saving trims both fields. A SenderLog subscribed to the same sender records what other
 * listeners heard, so a save with no real change can be seen to send nothing.
 */
#include "plugin/ui/StreamNameSettingsView.h"

#include <gtest/gtest.h>

#include "plugin/UserConfigText.h"
#include "plugin/ui/tests/SenderUiTestSupport.h"
#include "plugin/ui/tests/UiTestSupport.h"
#include "testing/plugin/ComponentSnapshot.h"
#include "testing/plugin/MessageLoop.h"

namespace {

using orvane::testing::PumpMessages;
using Bounds = juce::Rectangle<int>;

// The empty text serves as the default case, in which the source ID field stays hidden.
toml::table Config(const char* text) { return user_config::parse(text, nullptr); }

class StreamNameSettingsViewTest : public ::testing::Test {
 protected:
  StreamNameSettingsViewTest() : backdrop(500, 300) {
    AudioNetSender::StreamInfo info = fake.sender.getStreamInfo();
    info.name = "Studio";
    info.sourceId = "0123456789abcdef0123456789abcdef";
    // This must succeed, or every test would start from the sender's defaults instead of these
    // values.
    EXPECT_TRUE(fake.sender.setStreamInfo(info));
  }
  ~StreamNameSettingsViewTest() override {
    // A test may already have reset the screen, so it is only detached when present.
    if (screen != nullptr) backdrop.removeChildComponent(screen.get());
  }

  // Assigning a new screen destroys the previous one; tests that open twice detach the old screen
  // from the backdrop first.
  StreamNameSettingsView& open(const char* config = "") {
    screen = std::make_unique<StreamNameSettingsView>(fake.sender, Config(config));
    backdrop.addAndMakeVisible(*screen);
    screen->setBounds(backdrop.getLocalBounds());
    // Lets messages posted during construction and layout arrive before the test reads the fields.
    PumpMessages();
    return *screen;
  }
  juce::TextEditor& nameEditor() { return screen->getNameField().getControl(); }
  juce::TextEditor& sourceIdEditor() { return screen->getSourceIdField().getControl(); }
  bool saveEnabled() { return screen->getSaveButton().isEnabled(); }

  orvane::testing::FakeAssemblySender fake;
  ui_testing::Backdrop backdrop;
  std::unique_ptr<StreamNameSettingsView> screen;
};

TEST_F(StreamNameSettingsViewTest, OpensWithTheCurrentNameAndSaveDisabled) {
  open();
  EXPECT_EQ(screen->getTitleLabel().getText(), "Stream");
  EXPECT_TRUE(screen->getBackButton().isVisible());
  EXPECT_EQ(nameEditor().getText(), "Studio");
  EXPECT_EQ(screen->getNameField().getLabel().getText(), "Stream name");
  EXPECT_EQ(screen->getSaveButton().getButtonText(), "Save");
  EXPECT_FALSE(saveEnabled());
  EXPECT_FALSE(screen->isSourceIdFieldShown());
  // The hidden field is not merely invisible: it is never added to the screen.
  EXPECT_EQ(screen->getSourceIdField().getParentComponent(), nullptr);
}

TEST_F(StreamNameSettingsViewTest, LayoutInTheEditor) {
  open("show_stream_source_id_editor = true");
  // Save sits right of the name field (19 + 362 = 381) and level with its editor (90 + 24 = 114,
  // same height 35). The source ID field starts 10 below (90 + 59 + 10 = 159) and is 362 + 100 =
  // 462 wide, spanning both.
  EXPECT_EQ(screen->getNameField().getBounds(), Bounds(19, 90, 362, 59));
  EXPECT_EQ(nameEditor().getBounds(), Bounds(0, 24, 362, 35));
  // The label is offset 5 pixels left of its field's origin.
  EXPECT_EQ(screen->getNameField().getLabel().getBounds(), Bounds(-5, 0, 362, 24));
  EXPECT_EQ(screen->getSaveButton().getBounds(), Bounds(381, 114, 100, 35));
  EXPECT_EQ(screen->getSourceIdField().getBounds(), Bounds(19, 159, 462, 59));
}

TEST_F(StreamNameSettingsViewTest, TypingEnablesSaveAndUndoingItDisablesItAgain) {
  open();
  ui_testing::Type(nameEditor(), "x");
  // Typed text is appended at the end, so "x" gives "Studiox".
  EXPECT_EQ(screen->getPending().name, "Studiox");
  EXPECT_TRUE(saveEnabled());
  ui_testing::Replace(nameEditor(), "Studio");
  // Putting the sender's value back switches Save off again without any save.
  EXPECT_FALSE(saveEnabled());
  // Nothing reached the sender.
  EXPECT_EQ(fake.sender.getStreamInfo().name, "Studio");
}

TEST_F(StreamNameSettingsViewTest, SavingTrimsTheName) {
  open();
  ui_testing::SenderLog log;
  fake.sender.subscribe(&log);
  // Subscribing delivers the current state to the log; clearing it leaves only what the save
  // sends.
  log.clear();

  ui_testing::Replace(nameEditor(), "  Live room  ");
  ui_testing::Click(screen->getSaveButton());
  EXPECT_EQ(fake.sender.getStreamInfo().name, "Live room");
  EXPECT_EQ(nameEditor().getText(), "Live room");
  EXPECT_FALSE(saveEnabled());
  // Exactly one info message, carrying the trimmed name.
  EXPECT_EQ(log.heard, std::vector<std::string>{"info Live room"});
  EXPECT_EQ(screen->getParentComponent(), &backdrop);  // still open

  // Only a trailing space apart: nothing changes in the sender, the space goes from the editor.
  log.clear();
  // The trimmed name equals the sender's, but the untrimmed text differs, so Save turns on.
  ui_testing::Replace(nameEditor(), "Live room ");
  EXPECT_TRUE(saveEnabled());
  ui_testing::Click(screen->getSaveButton());
  // Nothing was sent, because the sender already held "Live room".
  EXPECT_TRUE(log.heard.empty());
  EXPECT_EQ(nameEditor().getText(), "Live room");
  EXPECT_FALSE(saveEnabled());
}

TEST_F(StreamNameSettingsViewTest, AnEmptyNameIsSaved) {
  open();
  ui_testing::Replace(nameEditor(), "");
  EXPECT_TRUE(saveEnabled());
  ui_testing::Click(screen->getSaveButton());
  // Unlike the source ID, an empty name is accepted.
  EXPECT_EQ(fake.sender.getStreamInfo().name, "");
}

TEST_F(StreamNameSettingsViewTest, ReturnSavesOnlyWhenSaveIsEnabled) {
  open("show_stream_source_id_editor = true\nallow_stream_source_id_edits = true");
  ui_testing::SenderLog log;
  fake.sender.subscribe(&log);
  log.clear();

  // Nothing to save: Return does nothing.
  nameEditor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  PumpMessages();
  // Save was off, so Return sent nothing.
  EXPECT_TRUE(log.heard.empty());

  ui_testing::Replace(nameEditor(), "Booth");
  nameEditor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  PumpMessages();
  EXPECT_EQ(log.heard, std::vector<std::string>{"info Booth"});

  log.clear();
  ui_testing::Replace(sourceIdEditor(), "feedfacefeedfacefeedfacefeedface");
  sourceIdEditor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  PumpMessages();
  // SenderLog records only the name for an info message, so the source ID change shows up as
  // another "info Booth"; the next check confirms the ID itself.
  EXPECT_EQ(log.heard, std::vector<std::string>{"info Booth"});
  EXPECT_EQ(fake.sender.getStreamInfo().sourceId, "feedfacefeedfacefeedfacefeedface");
}

TEST_F(StreamNameSettingsViewTest, SourceIdFieldByConfiguration) {
  struct Case {
    const char* config;
    bool shown;
    bool editable;
  };
  // Only a boolean true for the show option displays the field; the string "yes" does not. The
  // edit option alone shows nothing and only makes a shown field editable.
  const Case cases[] = {
      {"", false, false},
      {"show_stream_source_id_editor = true", true, false},
      {"allow_stream_source_id_edits = true", false, false},
      {"show_stream_source_id_editor = \"yes\"\nallow_stream_source_id_edits = true", false, false},
      {"show_stream_source_id_editor = true\nallow_stream_source_id_edits = true", true, true},
  };
  for (const Case& c : cases) {
    open(c.config);
    EXPECT_EQ(screen->isSourceIdFieldShown(), c.shown) << c.config;
    EXPECT_EQ(screen->getSourceIdField().isVisible() && screen->getSourceIdField().getParentComponent() == screen.get(),
              c.shown)
        << c.config;
    if (c.shown) {
      EXPECT_EQ(sourceIdEditor().getText(), "0123456789abcdef0123456789abcdef") << c.config;
      EXPECT_EQ(sourceIdEditor().isEnabled(), c.editable) << c.config;
      EXPECT_EQ(screen->getSourceIdField().getLabel().getText(), "Stream source ID");
    }
    // Detached and destroyed here so that the next case opens on an empty backdrop and the fixture
    // destructor finds no screen.
    backdrop.removeChildComponent(screen.get());
    screen.reset();
  }
}

TEST_F(StreamNameSettingsViewTest, SourceIdIsKeptTrimmedAndNeverSavedEmpty) {
  open("show_stream_source_id_editor = true\nallow_stream_source_id_edits = true");
  ui_testing::Replace(sourceIdEditor(), "  abc  ");
  // Trimming happens as the text changes, in both the pending copy and the editor.
  EXPECT_EQ(screen->getPending().sourceId, "abc");
  EXPECT_EQ(sourceIdEditor().getText(), "abc");
  EXPECT_TRUE(saveEnabled());

  // Blank: the plug-in's saved state would be refused on the next load, so Save stays off.
  ui_testing::Replace(sourceIdEditor(), "   ");
  // Blank text trims to empty.
  EXPECT_EQ(sourceIdEditor().getText(), "");
  EXPECT_FALSE(saveEnabled());
  ui_testing::Replace(nameEditor(), "Renamed too");
  // A name change does not turn Save back on while the source ID is empty.
  EXPECT_FALSE(saveEnabled());
  sourceIdEditor().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
  PumpMessages();
  // save() applies the same condition itself, so neither field reaches the sender.
  screen->save();  // not even when asked directly
  EXPECT_EQ(fake.sender.getStreamInfo().sourceId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(fake.sender.getStreamInfo().name, "Studio");

  ui_testing::Replace(sourceIdEditor(), "abc");
  EXPECT_TRUE(saveEnabled());
  ui_testing::Click(screen->getSaveButton());
  EXPECT_EQ(fake.sender.getStreamInfo().sourceId, "abc");
  // Once the ID is valid again, one save writes both the ID and the name edited earlier.
  EXPECT_EQ(fake.sender.getStreamInfo().name, "Renamed too");
}

TEST_F(StreamNameSettingsViewTest, AChangeFromElsewhereReplacesUnsavedEdits) {
  open();
  ui_testing::Replace(nameEditor(), "Unsaved");
  AudioNetSender::StreamInfo info = fake.sender.getStreamInfo();
  info.name = "Elsewhere";
  ASSERT_TRUE(fake.sender.setStreamInfo(info));
  PumpMessages();
  // The outside change overwrites the unsaved text rather than being merged with it, and Save goes
  // off because the editor and the sender now agree.
  EXPECT_EQ(nameEditor().getText(), "Elsewhere");
  EXPECT_FALSE(saveEnabled());
}

// The brightest pixel's brightness (0 to 1) in a picture of the component.
float Brightest(juce::Component& component) {
  // Every pixel is scanned, so a bright glyph anywhere in the component raises the result.
  const juce::Image image = orvane::testing::RenderComponent(component);
  float brightest = 0.0f;
  for (int y = 0; y < image.getHeight(); ++y) {
    for (int x = 0; x < image.getWidth(); ++x) {
      brightest = juce::jmax(brightest, image.getPixelAt(x, y).getPerceivedBrightness());
    }
  }
  return brightest;
}

TEST_F(StreamNameSettingsViewTest, ADisabledSourceIdEditorLooksDisabled) {
  struct Case {
    const char* config;
    bool editable;
  };
  const Case cases[] = {
      {"show_stream_source_id_editor = true\nallow_stream_source_id_edits = true", true},
      {"show_stream_source_id_editor = true", false},
  };
  for (const Case& c : cases) {
    open(c.config);
    ASSERT_EQ(sourceIdEditor().isEnabled(), c.editable) << c.config;
    const juce::Image editor = orvane::testing::RenderComponent(sourceIdEditor());
    // Where no text is: the field's fill; nothing drawn in a disabled one.
    const juce::Colour inside = editor.getPixelAt(editor.getWidth() - 4, editor.getHeight() / 2);
    if (c.editable) {
      // White text and title on the field's fill.
      EXPECT_GT(Brightest(sourceIdEditor()), 0.95f) << c.config;
      EXPECT_GT(Brightest(screen->getSourceIdField().getLabel()), 0.95f) << c.config;
      EXPECT_EQ(inside, Palette::textEditorBackground) << c.config;
    } else {
      // Dimmed text and title, an outline and no fill.
      EXPECT_LT(Brightest(sourceIdEditor()), 0.7f) << c.config;
      EXPECT_LT(Brightest(screen->getSourceIdField().getLabel()), 0.7f) << c.config;
      EXPECT_EQ(inside.getAlpha(), 0) << c.config;
      // The left edge at half height is expected in the disabled text colour, which is the
      // outline's colour.
      EXPECT_EQ(editor.getPixelAt(0, editor.getHeight() / 2), Palette::textDisabled) << c.config;
    }
    backdrop.removeChildComponent(screen.get());
    screen.reset();
  }
}

TEST_F(StreamNameSettingsViewTest, Snapshots) {
  open();
  // Three snapshots: the plain screen, an editable source ID with an unsaved name edit, and a
  // shown but disabled source ID.
  EXPECT_TRUE(orvane::testing::WriteSnapshot(backdrop, "stream-name").existsAsFile());
  // The previous screen is detached before open() replaces and destroys it.
  backdrop.removeChildComponent(screen.get());
  open("show_stream_source_id_editor = true\nallow_stream_source_id_edits = true");
  ui_testing::Type(nameEditor(), " B");
  EXPECT_TRUE(orvane::testing::WriteSnapshot(backdrop, "stream-name-source-id").existsAsFile());
  backdrop.removeChildComponent(screen.get());
  open("show_stream_source_id_editor = true");
  EXPECT_TRUE(
      orvane::testing::WriteSnapshot(backdrop, "stream-name-source-id-disabled").existsAsFile());
}

}  // namespace
