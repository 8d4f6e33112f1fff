// A start of the plug-in's server and sender in a process that may not raise thread priorities,
// as for a normal user: what the log says about it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <juce_events/juce_events.h>

#include "kit/system/ThreadPriorityNotice.h"
#include "plugin/AudioNetSender.h"
#include "plugin/AudioNetServerAssembly.h"
#include "plugin/tests/PluginLogCapture.h"
#include "testing/support/NoThreadPriorityPrivilege_posix.h"

namespace {

TEST(ThreadPriorityWarningTest, AStartWithoutPrivilegeWarnsOnceInTheUsersWords) {
  if (std::getenv("ORVANE_NETNS") == nullptr)
    GTEST_SKIP() << "starts discovery: runs inside scripts/netns-run only";
  // Where an earlier test of this program had a refusal, the process's one warning is gone.
  const size_t expectedWarnings = kit::ThreadPriorityNotice::ForProcess().HasWarned() ? 0 : 1;
  PluginLogCapture log;
  {
    orvane::testing::ScopedNoThreadPriorityPrivilege unprivileged;
    // The server's thread and the two streams' pickup threads each ask for a higher priority.
    juce::SharedResourcePointer<AudioNetServerAssembly> assembly;
    ASSERT_TRUE(assembly->isServerStarted());
    AudioNetSender sender(&assembly.get());
    ASSERT_TRUE(sender.prepareToPlay(48000.0, 2, 512));
    sender.releaseResources();
  }
  EXPECT_TRUE(kit::ThreadPriorityNotice::ForProcess().HasWarned());
  std::vector<std::string> warnings;
  for (const PluginLogCapture::Line& line : log.lines()) {
    if (line.level == spdlog::level::warn && line.text.find("priority") != std::string::npos)
      warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), expectedWarnings) << ::testing::PrintToString(warnings);
  if (expectedWarnings == 1) {
    EXPECT_NE(warnings.front().find("The audio threads run at normal priority"),
              std::string::npos)
        << warnings.front();
    EXPECT_NE(warnings.front().find("What helps: "), std::string::npos) << warnings.front();
  }
}

}  // namespace
