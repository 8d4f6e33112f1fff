#include "plugin/PluginInstanceRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The hosting line names the host as the user knows it, also when JUCE does not know it.
TEST(PluginInstanceRegistryTest, HostNameIsTheFrameworksOrElseTheHostProgramsName) {
  struct Case {
    const char* name;
    const char* description;
    const char* hostPath;
    const char* expected;
  };
  const Case cases[] = {
      {"a host the framework knows", "REAPER", "/opt/REAPER/reaper", "REAPER"},
      {"jalv", "Unknown", "/usr/bin/jalv", "jalv"},
      {"Ardour's session tool", "Unknown", "/usr/lib/ardour8/ardour8-lua", "ardour8-lua"},
      {"a Windows host", "Unknown", "C:\\Program Files\\Host\\Host.exe", "Host.exe"},
      {"a bare program name", "Unknown", "jalv.gtk3", "jalv.gtk3"},
      {"no path at all", "Unknown", "", "Unknown"},
      {"a path that ends in a separator", "Unknown", "/usr/bin/", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pluginHostName(c.description, c.hostPath), c.expected) << c.name;
  }
}

}  // namespace
