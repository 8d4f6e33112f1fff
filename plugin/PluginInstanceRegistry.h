#ifndef PLUGIN_PLUGININSTANCEREGISTRY_H
#define PLUGIN_PLUGININSTANCEREGISTRY_H

#include <atomic>
#include <mutex>
#include <string>

// The number of live plug-in instances in the process, with a log line for each instance that
// comes and goes. The process-wide registry is made on first use, and making it sets logging
// up (Logging.h), so whatever touches it first can log. The logger's threads run while
// instances live: the last instance to go ends them, before a host can unload the plug-in, and
// the next one to come starts them again.
//
// Threads: any; the count is atomic, and goes from and to zero under instancesChanging.
struct PluginInstanceRegistry {
  std::atomic<int> numInstances{0};
  std::mutex instancesChanging;
};

// The process-wide registry; its first use (thread-safe, once) runs initialiseLogging.
PluginInstanceRegistry& getPluginInstanceRegistry();

// "Added plugin instance (now {} total)" and how the plug-in is hosted; by every processor
// constructor. The first instance starts the logger's threads when the last one ended them.
void pluginInstanceAdded(PluginInstanceRegistry& registry);

// The host's name in the hosting line: the framework's description of the host, or, when the
// framework does not know the host ("Unknown": jalv, Ardour's session tool), the file name of
// the host's program, which is the name a user knows it by.
std::string pluginHostName(const std::string& frameworkDescription,
                           const std::string& hostApplicationPath);

// "Removed plugin instance ({} left)"; by every processor destructor. The last instance ends the
// logger's threads (stopLoggingThreads): what is logged afterwards is written by its caller.
void pluginInstanceRemoved(PluginInstanceRegistry& registry);

#endif
