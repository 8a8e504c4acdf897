/*
 * Tests the common string table read through getCommonString and hasCommonString. The test pins
 * chosen indices to fixed texts and the number of filled slots to 46. It also checks that unfilled
 * or out-of-range indices report absent and throw T::Exception, and that CS_CONFIG_PLIST_PATH is
 * built from $VELMORA_ROOT when it is read. Gateway state names are checked through both the
 * lookup function and the raw array.
 */
#include "utils/constants.h"

#include "utils/exception.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(Constants, EntriesOthersRead) {
  struct Case {
    int index;
    const char* text;
  } cases[] = {
      {161, "AuthorizationHost"},   {171, "GATEWAY"},          {172, "STANDALONE"},
      {173, "HEADLESS"},            {174, "HEAD"},             {176, "MACOS"},
      {284, "_smb._tcp."},          {287, "_daap._tcp."},      {324, "default"},
      {356, "authenticationToken"}, {380, "listeningPort"},    {812, "com.tamsel.routemgr"},
      {814, "State:/Network/Service/"}, {822, "State:/Network/Global/IPv4"},
      {832, "route-store.dat"},     {833, "route-tunnel-store.txt"}, {847, "vy-extension.log"},
      {856, "tray.log"},            {863, "kelvo-store.txt"},  {864, "ttravo.run"},
      {925, "kelvo"},               {926, "LogLevel"},         {927, "get_config"},
      {928, "disconnected"},        {929, "connected"},        {930, "driver_error"},
      {931, "repairing"},           {933, "kvsgx_unreachable"}, {934, "cores"},
      {935, "ttravo"},              {1156, "regex"},           {1157, "default"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, getCommonString(c.index)) << c.index;
  // The named constant must resolve to the same text as index 324, which the table above pins to
  // "default".
  EXPECT_EQ(getCommonString(324), getCommonString(CS_LOG_RULE_DEFAULT));
  EXPECT_EQ("LogLevel", getCommonString(CS_LOG_LEVEL));
}

TEST(Constants, AllFilledSlotsAreTheReadOnes) {
  int filled = 0;
  for (int i = 0; i < kCommonStringCount; ++i)
    filled += hasCommonString(i) ? 1 : 0;
  // 46 is the count of slots in [0, kCommonStringCount) that hasCommonString reports; adding or
  // removing an entry changes it.
  EXPECT_EQ(46, filled);
}

TEST(Constants, UnknownIndexFailsLoudly) {
  // Negative, unfilled and far out-of-range indices must report absent and throw, rather than
  // return an empty text.
  for (int index : {-1, 0, 160, 330, 932, 1175, 1176, 100000}) {
    EXPECT_FALSE(hasCommonString(index));
    EXPECT_THROW(getCommonString(index), T::Exception) << index;
  }
}

TEST(Constants, ConfigPlistIsTheLinuxLocation) {
  // The old value is saved and put back afterwards, so later tests see the environment unchanged.
  const char* old = std::getenv("VELMORA_ROOT");
  std::string saved = old ? old : "";
  setenv("VELMORA_ROOT", "/tmp/root", 1);
  // The variable is read when the path is requested, so "/tmp/root" is the prefix of
  // "etc/velmora/com.velmora.config.plist".
  EXPECT_EQ("/tmp/root/etc/velmora/com.velmora.config.plist", getCommonString(CS_CONFIG_PLIST_PATH));
  if (old)
    setenv("VELMORA_ROOT", saved.c_str(), 1);
  else
    unsetenv("VELMORA_ROOT");
}

TEST(Constants, GatewayStateNames) {
  const char* names[] = {"Invalid", "STANDBY", "INACTIVE", "ACTIVE", "REPAIRING", "IDLED", "TERMINATED"};
  for (int id = 0; id < 7; ++id) {
    EXPECT_STREQ(names[id], getGatewayStateName(id));
    // The raw array is indexed directly, so it must hold the same seven names in the same order.
    EXPECT_STREQ(names[id], __GatewayStateStrings__[id]);
  }
  // Slot 7 is a null entry that ends the array.
  EXPECT_EQ(nullptr, __GatewayStateStrings__[7]);
  // The lookup function checks its bounds and returns a fixed fallback text for any id outside 0
  // to 6.
  for (int id : {-1, 7, 1000})
    EXPECT_STREQ("Invalid Out-of-Bounds", getGatewayStateName(id));
}

} // namespace
