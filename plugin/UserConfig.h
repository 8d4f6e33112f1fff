#ifndef PLUGIN_USERCONFIG_H
#define PLUGIN_USERCONFIG_H

#include <juce_core/juce_core.h>
#include <toml++/toml.h>

#include "plugin/UserConfigText.h"

// The per-user configuration file ".qzv" in the user's home folder, read once per process the
// first time the user interface asks for it; the plug-in never writes it. Changing the file
// while the host runs takes effect in the next process.
//
// Failures: a missing file is no error and logs nothing; a file that does not parse logs one
// error line (the file, the line and column where parsing stopped, the parser's message, and that
// the defaults apply) and reads as an empty table (every switch off).

// The process-wide table, loaded on first use (thread-safe).
toml::table& getUserConfig();

// Reads ".qzv" from the user's home folder.
toml::table loadUserConfig();
// Reads the given file; tests point it where they like.
toml::table loadUserConfig(const juce::File& file);

#endif
