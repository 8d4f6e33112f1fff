#ifndef ORVANE_TESTING_SUPPORT_TEMPORARYHOME_H
#define ORVANE_TESTING_SUPPORT_TEMPORARYHOME_H

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvane {
namespace testing {

// Points HOME at a fresh temporary folder for its lifetime (and drops XDG_CONFIG_HOME, so the
// per-user configuration folder is HOME/.config), then removes the folder and puts the old HOME
// back. Plug-in code writes its settings, log and configuration under HOME: with this, no test
// touches the real user's files, however the test program was started.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-home.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("TemporaryHome: mkdtemp");
      std::abort();
    }
    path_ = pattern;
    if (const char* old = getenv("HOME")) {
      hadHome_ = true;
      oldHome_ = old;
    }
    setenv("HOME", path_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }

  ~TemporaryHome() {
    if (hadHome_) {
      setenv("HOME", oldHome_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;
    // Tests may have taken write permission away somewhere below.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }

  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

}  // namespace testing
}  // namespace orvane

#endif
