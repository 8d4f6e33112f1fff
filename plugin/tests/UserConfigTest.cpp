/*
 * Tests the reading of the plug-in's user configuration, a TOML text. It covers parsing into a
 * table with error text and position, and the two expert switches read from that table. It also
 * covers loadUserConfig on a missing, unreadable, malformed or partly wrong file, with the exact
 * log lines it writes, and the single read per process behind getUserConfig. A file that fails to
 * parse or to read leaves both switches false. A file that parses logs one info line saying what
 * each switch reads as, plus one warning for each entry it doesn't use.
 */
#include "plugin/UserConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/tests/PluginLogCapture.h"

namespace {

TEST(UserConfigTest, SwitchesFromTheText) {
  struct Case {
    const char* name;
    const char* text;
    bool showEditor;
    bool allowEdits;
    bool parses;
  };
  // The cases pin down these rules: allow reads true only when show is also true, and a value that
  // isn't a TOML boolean counts as false. Keys inside a table aren't switches. Any parse error,
  // even after good lines, leaves the whole table empty.
  const Case cases[] = {
      {"empty file", "", false, false, true},
      {"show only", "show_stream_source_id_editor = true\n", true, false, true},
      {"allow only", "allow_stream_source_id_edits = true\n", false, false, true},
      {"both", "show_stream_source_id_editor = true\nallow_stream_source_id_edits = true\n", true,
       true, true},
      {"show false, allow true",
       "show_stream_source_id_editor = false\nallow_stream_source_id_edits = true\n", false, false,
       true},
      {"string instead of boolean", "show_stream_source_id_editor = \"yes\"\n", false, false, true},
      {"number instead of boolean", "show_stream_source_id_editor = 1\n", false, false, true},
      {"inside a table", "[ui]\nshow_stream_source_id_editor = true\n", false, false, true},
      {"other keys ignored", "colour = \"purple\"\nshow_stream_source_id_editor = true\n", true,
       false, true},
      {"malformed", "show_stream_source_id_editor = tru\n", false, false, false},
      {"malformed after a good line",
       "show_stream_source_id_editor = true\nallow_stream_source_id_edits = [\n", false, false,
       false},
      {"accents in a comment and a string",
       "# r\xC3\xA9glages\nname = \"R\xC3\xA9gie \xEF\xBB\xA0\"\nshow_stream_source_id_editor = true\n", true,
       false, true},
      // Code points toml++ mishandles where whitespace may stand (found by fuzzing).
      {"U+FEE0 between tokens", " \xEF\xBB\xA0", false, false, false},
      {"U+00E9 between tokens", "show_stream_source_id_editor = true \xC3\xA9\n", false, false,
       false},
      {"U+2C60 after a line-ending backslash", "k = \"\"\"a \\\n \xE2\xB1\xA0\"\"\"\nshow_stream_source_id_editor = true\n",
       true, false, true},
      {"invalid UTF-8", "name = \"\xC3\x28\"\nshow_stream_source_id_editor = true\n", false, false,
       false},
  };
  // The error text stays empty exactly when parsing succeeded, which is how an empty file is told
  // apart from a failed parse.
  for (const Case& c : cases) {
    std::string error;
    const toml::table config = user_config::parse(c.text, &error);
    EXPECT_EQ(user_config::showStreamSourceIdEditor(config), c.showEditor) << c.name;
    EXPECT_EQ(user_config::allowStreamSourceIdEdits(config), c.allowEdits) << c.name;
    EXPECT_EQ(error.empty(), c.parses) << c.name << ": " << error;
    if (!c.parses) {
      EXPECT_TRUE(config.empty()) << c.name;
    }
  }
}

TEST(UserConfigTest, AParseErrorSaysWhereTheParserStopped) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t line;
    uint32_t column;
  };
  // Lines and columns count from 1 and mark where parsing stopped. In the first case the key and "
  // = " fill 31 columns and "tru" takes 32 to 34, so the error is at 35; in the second, "allow = "
  // fills 8, so the second "=" is at column 9.
  const Case cases[] = {
      {"first line", "show_stream_source_id_editor = tru\n", 1, 35},
      {"after a good line", "show_stream_source_id_editor = true\nallow = = true\n", 2, 9},
      // Counted in code points, as in the user's text, also where a stand-in replaced one.
      {"after an accent", "show_stream_source_id_editor = true \xC3\xA9\n", 1, 37},
  };
  for (const Case& c : cases) {
    std::string error;
    user_config::ErrorPosition position;
    (void)user_config::parse(c.text, &error, &position);
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(position.line, c.line) << c.name << ": " << error;
    EXPECT_EQ(position.column, c.column) << c.name << ": " << error;
  }
}

class UserConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // createTempFile gives an unused name without creating anything. Dropping the extension turns
    // that name into a fresh directory for each test.
    folder = juce::File::createTempFile("qzv").withFileExtension("");
    ASSERT_TRUE(folder.createDirectory());
  }
  // Deleting recursively removes the .qzv, whether it is a file or a folder, along with the
  // directory.
  void TearDown() override { (void)folder.deleteRecursively(); }
  juce::File folder;
};

TEST_F(UserConfigFileTest, MissingFileIsQuietAndEmpty) {
  PluginLogCapture log;
  // A missing .qzv is the ordinary case: an empty table and no log line at all, not even at info
  // level.
  const toml::table config = loadUserConfig(folder.getChildFile(".qzv"));
  EXPECT_TRUE(config.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UserConfigFileTest, MalformedFileLogsOnceWhereItBrokeAndThatTheDefaultsApply) {
  const juce::File file = folder.getChildFile(".qzv");
  ASSERT_TRUE(file.replaceWithText(
      "show_stream_source_id_editor = true\nallow_stream_source_id_edits = = true\n"));
  PluginLogCapture log;
  const toml::table config = loadUserConfig(file);
  EXPECT_TRUE(config.empty());
  // Column 32 in the expected line: the key is 28 characters, " = " brings it to 31, and the
  // second "=" comes next. A failed parse writes only this error line, with no info line.
  ASSERT_EQ(log.count(spdlog::level::err), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines().front().text,
            "Couldn't read the configuration file " + file.getFullPathName().toStdString() +
                " at line 2, column 32: Error while parsing value: could not determine value "
                "type. None of its settings is used: the defaults apply (the expert switches are "
                "off) until the file is mended and the host restarted");
}

// A .qzv that is there but cannot be used: one line names the file (and the key, where one is
// at fault) and says what applies instead.
TEST_F(UserConfigFileTest, AQzvThatCannotBeUsedIsLoggedOnceWithWhatAppliesInstead) {
  const juce::File file = folder.getChildFile(".qzv");
  const std::string path = file.getFullPathName().toStdString();
  const std::string defaultsApply =
      ". None of its settings is used: the defaults apply (the expert switches are off) until "
      "the file is mended and the host restarted";
  // Root reads any file whatever its permissions: the file system's refusal stands in here.
  const UserConfigReader refused = [](const juce::File&, juce::MemoryBlock&) {
    return juce::Result::fail("Permission denied");
  };
  struct Case {
    const char* name;
    std::function<void()> makeFile;
    UserConfigReader read;
    spdlog::level::level_enum level;
    std::string line;
    bool showEditor;
    bool allowEdits;
  };
  const Case cases[] = {
      {"a folder named .qzv", [&] { ASSERT_TRUE(file.createDirectory()); }, readUserConfigFile,
       spdlog::level::err, "The configuration file " + path + " is a folder, not a file" +
       defaultsApply, false, false},
      {"a file that cannot be read",
       [&] { ASSERT_TRUE(file.replaceWithText("show_stream_source_id_editor = true\n")); },
       refused, spdlog::level::err,
       "Couldn't read the configuration file " + path + ": Permission denied" + defaultsApply,
       false, false},
      {"a switch set to a string",
       [&] { ASSERT_TRUE(file.replaceWithText("show_stream_source_id_editor = \"yes\"\n")); },
       readUserConfigFile, spdlog::level::warn,
       "The configuration file " + path + " sets show_stream_source_id_editor at line 1 to a "
       "string, not to true or false: it counts as false (the default) until the file is mended "
       "and the host restarted", false, false},
      {"one switch of the wrong type, the other as set",
       [&] {
         ASSERT_TRUE(file.replaceWithText(
             "show_stream_source_id_editor = true\n\nallow_stream_source_id_edits = 1\n"));
       },
       readUserConfigFile, spdlog::level::warn,
       "The configuration file " + path + " sets allow_stream_source_id_edits at line 3 to an "
       "integer, not to true or false: it counts as false (the default) until the file is "
       "mended and the host restarted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)file.deleteRecursively();
    c.makeFile();
    PluginLogCapture log;
    // c.read replaces how the file's bytes are fetched; readUserConfigFile is the ordinary reader.
    const toml::table config = loadUserConfig(file, c.read);
    EXPECT_EQ(user_config::showStreamSourceIdEditor(config), c.showEditor);
    EXPECT_EQ(user_config::allowStreamSourceIdEdits(config), c.allowEdits);
    // A file that parses also logs what was read, at info level (tested below).
    std::vector<std::string> remarks;
    for (const PluginLogCapture::Line& line : log.lines()) {
      // Info lines are skipped; every other line must be at the case's level, and exactly one such
      // line must appear.
      if (line.level != spdlog::level::info) {
        EXPECT_EQ(line.level, c.level) << line.text;
        remarks.push_back(line.text);
      }
    }
    EXPECT_EQ(remarks, std::vector<std::string>{c.line});
  }
}

TEST_F(UserConfigFileTest, AFileWithoutReadPermissionIsLoggedOnce) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads the file whatever its permissions";
  const juce::File file = folder.getChildFile(".qzv");
  ASSERT_TRUE(file.replaceWithText("show_stream_source_id_editor = true\n"));
  // Mode 0 removes every permission, so a non-root process can't open the file.
  ASSERT_EQ(chmod(file.getFullPathName().toRawUTF8(), 0), 0);
  PluginLogCapture log;
  EXPECT_TRUE(loadUserConfig(file).empty());
  const std::vector<PluginLogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().level, spdlog::level::err);
  // rfind from position 0 checks only the prefix, since the rest is the system's own error text.
  EXPECT_EQ(lines.front().text.rfind("Couldn't read the configuration file " +
                                         file.getFullPathName().toStdString() + ": ",
                                     0),
            0u)
      << lines.front().text;
}

// A file that parses says what each switch reads as, then warns once about each entry it does
// not understand, in the file's order; the switches set right work all the same.
TEST_F(UserConfigFileTest, AFileThatParsesLogsWhatWasReadAndEachEntryNotUnderstood) {
  const juce::File file = folder.getChildFile(".qzv");
  const std::string path = file.getFullPathName().toStdString();
  const std::string known =
      "show_stream_source_id_editor and allow_stream_source_id_edits";
  // Builds the single info line a parsed file yields, given the text each switch reads as.
  const auto read = [&](const char* show, const char* allow) {
    return "Read the configuration file " + path + ": show_stream_source_id_editor " + show +
           ", allow_stream_source_id_edits " + allow;
  };
  struct Case {
    const char* name;
    const char* text;
    std::string info;
    std::vector<std::string> warnings;
    bool showEditor;
  };
  // A dotted key such as editor.view.show_stream_source_id_editor puts the switch in the table
  // [editor.view], so it is reported as inside a section, just like a key under [ui].
  const Case cases[] = {
      {"both switches",
       "show_stream_source_id_editor = true\nallow_stream_source_id_edits = false\n",
       read("true", "false"), {}, true},
      {"an empty file", "", read("not set (false)", "not set (false)"), {}, false},
      {"a misspelt switch", "show_stream_source_id_editr = true\n",
       read("not set (false)", "not set (false)"),
       {"The configuration file " + path + " sets show_stream_source_id_editr at line 1, which "
        "it does not know: not used (it knows only " + known + ")"},
       false},
      {"a switch inside a section", "[ui]\nshow_stream_source_id_editor = true\n",
       read("not set (false)", "not set (false)"),
       {"The configuration file " + path + " sets ui.show_stream_source_id_editor at line 2, "
        "inside [ui]: the switches are read only before the first [section], so it is not used"},
       false},
      {"a switch under a dotted key", "allow_stream_source_id_edits = true\n"
       "editor.view.show_stream_source_id_editor = true\n",
       read("not set (false)", "true"),
       {"The configuration file " + path + " sets editor.view.show_stream_source_id_editor at "
        "line 2, inside [editor.view]: the switches are read only before the first [section], so "
        "it is not used"},
       false},
      {"a section it does not know",
       "show_stream_source_id_editor = true\n\n[colours]\nbackground = \"purple\"\n",
       read("true", "not set (false)"),
       {"The configuration file " + path + " has a section [colours] at line 3, which it does not "
        "know: not used (it knows only " + known + ", before any [section])"},
       true},
      {"several, in the file's order",
       "zeta = 1\nshow_stream_source_id_editor = \"yes\"\nalpha = 2\n",
       read("not true or false (false)", "not set (false)"),
       {"The configuration file " + path + " sets zeta at line 1, which it does not know: not "
        "used (it knows only " + known + ")",
        "The configuration file " + path + " sets show_stream_source_id_editor at line 2 to a "
        "string, not to true or false: it counts as false (the default) until the file is mended "
        "and the host restarted",
        "The configuration file " + path + " sets alpha at line 3, which it does not know: not "
        "used (it knows only " + known + ")"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file.replaceWithText(c.text));
    PluginLogCapture log;
    EXPECT_EQ(user_config::showStreamSourceIdEditor(loadUserConfig(file)), c.showEditor);
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    for (const PluginLogCapture::Line& line : log.lines()) {
      // A file that parses never logs an error, so info lines and warnings are told apart by level
      // alone.
      ASSERT_NE(line.level, spdlog::level::err) << line.text;
      (line.level == spdlog::level::info ? infos : warnings).push_back(line.text);
    }
    EXPECT_EQ(infos, std::vector<std::string>{c.info});
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(UserConfigProcessTest, ReadOnceFromTheHomeFolder) {
  const juce::File file =
      juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".qzv");
  // Writes the .qzv in the real home folder, the file getUserConfig reads.
  ASSERT_TRUE(file.replaceWithText("show_stream_source_id_editor = true\n"));
  // Taken by reference: the table lives for the whole process.
  const toml::table& config = getUserConfig();
  EXPECT_TRUE(user_config::showStreamSourceIdEditor(config));
  EXPECT_FALSE(user_config::allowStreamSourceIdEdits(config));

  ASSERT_TRUE(file.replaceWithText("show_stream_source_id_editor = false\n"));
  EXPECT_TRUE(user_config::showStreamSourceIdEditor(getUserConfig()))
      << "changes wait for the next process";
  // The same object both times: the file was read once and the table kept.
  EXPECT_EQ(&getUserConfig(), &config);
  (void)file.deleteFile();
}

}  // namespace
