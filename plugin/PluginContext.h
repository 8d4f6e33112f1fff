#ifndef PLUGIN_PLUGINCONTEXT_H
#define PLUGIN_PLUGINCONTEXT_H

class DataReportingSettings;

// What an editor reaches of its plug-in instance beyond the processor: the data-reporting
// settings. Handed to editors as a shared pointer; used on the message thread.
class PluginContext {
 public:
  virtual ~PluginContext() = default;
  virtual DataReportingSettings& getDataReportingSettings() = 0;
};

#endif
