// Where the agent and the application keep their files on Linux (the macOS folders mapped),
// everything moved under $VELMORA_ROOT when that is set (tests point it at a temporary folder).
#pragma once

#include <string>

namespace Locations {

// $VELMORA_ROOT without trailing "/", or "" when unset or empty.
std::string root();

// Agent working folder (log, run marker, route and recovery stores): <root>/var/log/velmora/
std::string agentWorkingFolder();
// Folder of the agent's configuration: <root>/etc/velmora/
std::string configFolder();
// Shared configuration plist: <root>/etc/velmora/com.velmora.config.plist
std::string configPlistPath();
// Runtime folder of the control socket: <root>/run/velmora/
std::string runtimeFolder();
// The application's data folder: <root>$XDG_DATA_HOME/com.velmora.kelvoclient/ (default ~/.local/share).
std::string applicationSupportFolder();
// The application's config folder: <root>$XDG_CONFIG_HOME/com.velmora.kelvoclient/ (default ~/.config).
std::string applicationConfigFolder();
// File of an application-group defaults suite: <suite>.plist in the agent's config folder,
// or, for the application, in its config folder.
std::string defaultsSuitePath(const std::string& suite, bool forApplication);

// Maps a macOS location to its Linux place: "/Library/Logs/Velmora/..." -> agent working folder,
// "/Library/Preferences/com.velmora.config.plist" -> configPlistPath(); any other absolute path
// is only moved under the root. An empty text stays empty.
std::string fromMac(const std::string& macPath);

} // namespace Locations
