// The Linux facts behind the platform information: kernel name and release, locale from
// the environment, offset of the local time zone.
#pragma once

#include <string>

namespace PlatformFacts {

std::string osName();  // uname sysname ("Linux")
std::string osVersion();  // uname release
// LC_ALL, LC_MESSAGES or LANG without encoding and modifier ("de_DE.UTF-8" gives "de_DE");
// "en_US" when none is set or the value is "C" or "POSIX".
std::string localeFromEnvironment();
// Seconds east of GMT of the local time now; false when the local time is unknown.
bool localGmtOffset(long& seconds);

}  // namespace PlatformFacts
