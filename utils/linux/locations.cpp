/*
 * Builds every path from root(), which is read from the environment on each call, so changing the
 * variable between calls moves the paths returned later. The per-user application folders follow
 * the XDG variables, fall back to folders in the home folder, and are also placed under the root.
 * fromMac rewrites macOS paths onto these folders.
 */
#include "utils/linux/locations.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Locations {

namespace {

const char kAppFolder[] = "com.velmora.kelvoclient/";
const char kMacLogFolder[] = "/Library/Logs/Velmora/";
const char kMacConfigPlist[] = "/Library/Preferences/com.velmora.config.plist";
const char kConfigPlistName[] = "com.velmora.config.plist";

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/')
    path += '/';
  return path;
}

// HOME is used only when it is absolute; otherwise the password database entry is used, and "/"
// when neither gives an absolute path.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/')
    return withSlash(value);
  // Example: with the variable unset, HOME "/home/u" and fallback ".config", the result is
  // "/home/u/.config/".
  return withSlash(withSlash(homeFolder()) + fallback);
}

} // namespace

std::string root() {
  const char* value = std::getenv("VELMORA_ROOT");
  std::string r = value ? value : "";
  // Example: "/tmp/r//" becomes "/tmp/r", so appending "/etc/..." never doubles the slash; "/"
  // becomes "".
  while (!r.empty() && r.back() == '/')
    r.pop_back();
  return r;
}

std::string agentWorkingFolder() { return root() + "/var/log/velmora/"; }

std::string configFolder() { return root() + "/etc/velmora/"; }

std::string configPlistPath() { return configFolder() + kConfigPlistName; }

std::string runtimeFolder() { return root() + "/run/velmora/"; }

// The XDG folder is absolute, so with root "/tmp/r" it becomes "/tmp/r/home/u/.local/share/"
// followed by the app folder.
std::string applicationSupportFolder() { return root() + xdgFolder("XDG_DATA_HOME", ".local/share") + kAppFolder; }

std::string applicationConfigFolder() { return root() + xdgFolder("XDG_CONFIG_HOME", ".config") + kAppFolder; }

std::string defaultsSuitePath(const std::string& suite, bool forApplication) {
  return (forApplication ? applicationConfigFolder() : configFolder()) + suite + ".plist";
}

std::string fromMac(const std::string& macPath) {
  if (macPath.empty())
    return macPath;
  const std::string logFolder = kMacLogFolder;
  if (macPath == kMacConfigPlist)
    return configPlistPath();
  if (macPath.compare(0, logFolder.size(), logFolder) == 0)
    return agentWorkingFolder() + macPath.substr(logFolder.size());
  // Matches the log folder when it is named without its trailing slash.
  if (macPath + "/" == logFolder)
    return agentWorkingFolder();
  if (macPath[0] == '/')
    return root() + macPath;
  return macPath;
}

} // namespace Locations
