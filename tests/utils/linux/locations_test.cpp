/*
 * Checks how Locations builds system and per-user paths under the root prefix taken from
 * VELMORA_ROOT, and how fromMac maps macOS paths onto them. ScopedEnv sets or unsets one variable
 * for a scope and restores its previous state on destruction. That way each loop iteration and
 * block sees only the environment it set up. The results change from case to case within one
 * process, which shows the paths follow the environment at each call.
 */
#include "utils/linux/locations.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
  // The old value is saved before anything changes; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again rather than setting an
  // empty value.
  std::optional<std::string> old_;
};

TEST(Locations, SystemFolders) {
  struct Case {
    const char* root;
    std::string prefix;
  } cases[] = {{nullptr, ""}, {"", ""}, {"/tmp/vr", "/tmp/vr"}, {"/tmp/vr//", "/tmp/vr"}};
  for (const Case& c : cases) {
    ScopedEnv root("VELMORA_ROOT", c.root);
    EXPECT_EQ(c.prefix, Locations::root());
    EXPECT_EQ(c.prefix + "/var/log/velmora/", Locations::agentWorkingFolder());
    EXPECT_EQ(c.prefix + "/etc/velmora/", Locations::configFolder());
    EXPECT_EQ(c.prefix + "/etc/velmora/com.velmora.config.plist", Locations::configPlistPath());
    EXPECT_EQ(c.prefix + "/run/velmora/", Locations::runtimeFolder());
    // With false, the suite file lands in the system config folder as its name plus ".plist".
    EXPECT_EQ(c.prefix + "/etc/velmora/Q8VR2KT7MZ.com.velmora.skyvane.agent.plist",
              Locations::defaultsSuitePath("Q8VR2KT7MZ.com.velmora.skyvane.agent", false));
  }
}

TEST(Locations, ApplicationFolders) {
  ScopedEnv root("VELMORA_ROOT", "/r");
  {
    ScopedEnv data("XDG_DATA_HOME", "/x/data/");
    ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    // The root prefix applies to XDG paths too, and the trailing slash of XDG_DATA_HOME is not
    // doubled.
    EXPECT_EQ("/r/x/data/com.velmora.kelvoclient/", Locations::applicationSupportFolder());
    EXPECT_EQ("/r/x/config/com.velmora.kelvoclient/", Locations::applicationConfigFolder());
    // With true, the suite file goes to the per-user config folder.
    EXPECT_EQ("/r/x/config/com.velmora.kelvoclient/suite.plist", Locations::defaultsSuitePath("suite", true));
  }
  {
    // Unset or relative XDG variables fall back to the home folder.
    ScopedEnv data("XDG_DATA_HOME", "relative");
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ("/r/home/u/.local/share/com.velmora.kelvoclient/", Locations::applicationSupportFolder());
    EXPECT_EQ("/r/home/u/.config/com.velmora.kelvoclient/", Locations::applicationConfigFolder());
  }
}

TEST(Locations, FromMac) {
  ScopedEnv root("VELMORA_ROOT", "/r");
  struct Case {
    std::string mac, linux;
  } cases[] = {
      {"/Library/Logs/Velmora/", "/r/var/log/velmora/"},
      {"/Library/Logs/Velmora", "/r/var/log/velmora/"},
      {"/Library/Logs/Velmora/ttravo.run", "/r/var/log/velmora/ttravo.run"},
      {"/Library/Preferences/com.velmora.config.plist", "/r/etc/velmora/com.velmora.config.plist"},
      {"/cores/x", "/r/cores/x"},
      {"relative.txt", "relative.txt"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.linux, Locations::fromMac(c.mac)) << c.mac;
}

} // namespace
