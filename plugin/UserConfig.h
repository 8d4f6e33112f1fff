#ifndef PLUGIN_USERCONFIG_H
#define PLUGIN_USERCONFIG_H

#include <functional>

#include <juce_core/juce_core.h>
#include <toml++/toml.h>

#include "plugin/UserConfigText.h"

// The per-user configuration file ".qzv" in the user's home folder, read once per process the
// first time the user interface asks for it; the plug-in never writes it. Changing the file
// while the host runs takes effect in the next process.
//
// What is logged, once per process (the file is read once), with the file's path:
// - a missing file is no error and logs nothing;
// - something there that is not a regular file (a folder named ".qzv"), a file that cannot be
//   read (no permission), or a file that does not parse (then also the line and column where
//   parsing stopped and the parser's message) logs one error line and reads as an empty table:
//   every switch off;
// - a file that parses logs one info line with what each switch reads as, then one warning line
//   per entry it does not understand, in the file's order, with its line: a switch set to
//   something other than true or false (it counts as false, the other as set), a key it does
//   not know (a misspelt switch), a switch inside a [section] (only the top level is read), a
//   section it does not know. None of these changes what the other entries do.

// The process-wide table, loaded on first use (thread-safe).
toml::table& getUserConfig();

// Reads the bytes of a file, or says why it cannot. The file system's reader is the default;
// tests stand in for it where the file system cannot show a case (root reads any file).
using UserConfigReader = std::function<juce::Result(const juce::File&, juce::MemoryBlock&)>;
juce::Result readUserConfigFile(const juce::File& file, juce::MemoryBlock& bytes);

// Reads ".qzv" from the user's home folder.
toml::table loadUserConfig();
// Reads the given file; tests point it where they like.
toml::table loadUserConfig(const juce::File& file,
                           const UserConfigReader& read = readUserConfigFile);

#endif
