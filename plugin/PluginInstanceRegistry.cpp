/*
 * Keeps a process-wide count of live plug-in instances and logs each one that is added or removed.
 * The registry sits inside a function-local static wrapper whose constructor sets logging up, so
 * whoever first reaches getPluginInstanceRegistry can log. The count's step from zero to one
 * starts the logger's threads, and its step back to zero stops them. Both steps happen under
 * instancesChanging, so a start and a stop never interleave.
 */
#include "plugin/PluginInstanceRegistry.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/Logging.h"

namespace {

// The registry member is built first, then the constructor body runs initialiseLogging, once for
// the process.
struct InitialisedRegistry {
  InitialisedRegistry() { initialiseLogging(); }
  PluginInstanceRegistry registry;
};

void logHosting() {
  const auto wrapperType = juce::PluginHostType::getPluginLoadedAs();
  const std::string hostPath =
      juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName().toStdString();
  if (wrapperType == juce::AudioProcessor::wrapperType_Undefined) {
    logInfo("Running as standalone");
  } else if (wrapperType == juce::AudioProcessor::wrapperType_Standalone) {
    logInfo("Running inside standalone JUCE plugin host ({})", hostPath);
  } else {
    logInfo("Running as {} inside host \"{}\" ({})",
            juce::AudioProcessor::getWrapperTypeDescription(wrapperType),
            pluginHostName(juce::PluginHostType().getHostDescription(), hostPath), hostPath);
  }
}

}  // namespace

std::string pluginHostName(const std::string& frameworkDescription,
                           const std::string& hostApplicationPath) {
  // For example, "/usr/bin/jalv" gives "jalv", while a path ending in a separator, or an empty
  // path, keeps "Unknown".
  if (frameworkDescription != "Unknown") return frameworkDescription;
  const auto nameStart = hostApplicationPath.find_last_of("/\\");
  const std::string fileName = nameStart == std::string::npos
                                   ? hostApplicationPath
                                   : hostApplicationPath.substr(nameStart + 1);
  return fileName.empty() ? frameworkDescription : fileName;
}

PluginInstanceRegistry& getPluginInstanceRegistry() {
  static InitialisedRegistry instance;
  return instance.registry;
}

void pluginInstanceAdded(PluginInstanceRegistry& registry) {
  int count = 0;
  {
    std::lock_guard<std::mutex> changing(registry.instancesChanging);
    count = ++registry.numInstances;
    if (count == 1) startLoggingThreads();
  }
  // Logged after the lock is released, so that writing these lines does not hold up another
  // instance being added or removed.
  logInfo("Added plugin instance (now {} total)", count);
  logHosting();
}

void pluginInstanceRemoved(PluginInstanceRegistry& registry) {
  std::lock_guard<std::mutex> changing(registry.instancesChanging);
  const int count = --registry.numInstances;
  logInfo("Removed plugin instance ({} left)", count);
  // Stopping under the lock means an instance added at the same moment restarts the threads only
  // after they have ended.
  if (count == 0) stopLoggingThreads();
}
