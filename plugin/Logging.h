#ifndef PLUGIN_LOGGING_H
#define PLUGIN_LOGGING_H

#include <string>

#include <juce_core/juce_core.h>
#include <spdlog/logger.h>

// The process-wide logging of the plug-in. Every line of plug-in code goes through
// pluginLogger(); the first use of it (or of the instance registry) sets logging up.

// The plug-in's logger "default". Safe from any thread except the audio thread (logging
// formats and locks).
spdlog::logger& pluginLogger();

// Makes the process's logger over the log folder and writes the start lines. Runs once, as
// the instance registry's initialisation (PluginInstanceRegistry.h); a second call does
// nothing.
void initialiseLogging();

// The roaming application-data folder, child "Quenlow", child "Orvane".
juce::File getLogFolder();

// The lines every log starts with: the banner, the file, the version, the user and system
// information, the profiler state.
void writeStartLines(spdlog::logger& logger, const juce::File& logFile);

// One line each, parts joined by "\r\n".
std::string getUserInformation();
std::string getSystemInformation();

// Forwards the kit's log lines up to the informational level into the plug-in's logger and
// silences the kit's own console output. Once per process; later calls do nothing.
void initialiseKitLogging();

#endif
