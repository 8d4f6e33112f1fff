#ifndef PLUGIN_SENDERPLUGINCONTEXT_H
#define PLUGIN_SENDERPLUGINCONTEXT_H

#include "plugin/DataReportingSettings.h"
#include "plugin/PluginContext.h"
#include "plugin/SettingsDatabase.h"

// The sender's plug-in context: data-reporting settings on the process-wide settings database
// (or on the one given, for tests). The processor makes one as a shared object and hands
// copies of the pointer to its editors.
class SenderPluginContext : public PluginContext {
 public:
  SenderPluginContext() : SenderPluginContext(getSettingsDatabase()) {}
  explicit SenderPluginContext(SettingsDatabase* database) : dataReportingSettings(database) {}

  DataReportingSettings& getDataReportingSettings() override { return dataReportingSettings; }

 private:
  DataReportingSettings dataReportingSettings;
};

#endif
