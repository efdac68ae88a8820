/*
 * Checks how a roster of remote users becomes a fixed table of slots, and how a recorded slot is
 * found again after the roster has changed. Two helpers turn plain strings into user records, so
 * the tests state names only. A slot holds a roster position and the raw name bytes; resolving
 * uses the name to correct a position that has gone stale.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/remote_slots.h"

namespace
{
NJClient::RemoteUserInfo user(const std::string& name)
{
  NJClient::RemoteUserInfo u;
  // Copies bytes by length and adds no terminator, so ill-formed names pass through as given. The
  // name must fit the record's array.
  std::memcpy(u.name, name.data(), name.size());
  u.nameLen = (int)name.size();
  return u;
}

std::vector<NJClient::RemoteUserInfo> roster(const std::vector<std::string>& names)
{
  std::vector<NJClient::RemoteUserInfo> r;
  for (const auto& n : names) r.push_back(user(n));
  return r;
}
} // namespace

TEST(RemoteSlots, BotsAreSkippedAndTheFirstSixteenMusiciansGetSlots)
{
  std::vector<std::string> names = {"ninbot@1.2.3.x", "alice@1.2.3.x", "Jambot", "bob"};
  for (int i = 0; i < 16; ++i) names.push_back("m" + std::to_string(i));
  const auto table = sorvane::computeRemoteSlots(roster(names));

  // 20 names less 2 bots give 18: the count includes the two musicians who get no slot.
  EXPECT_EQ(table.count, 18);
  EXPECT_EQ(table.userIndex[0], 1);
  EXPECT_EQ(table.userName[0], "alice@1.2.3.x");
  EXPECT_EQ(table.userIndex[1], 3);
  EXPECT_EQ(table.userIndex[2], 4);
  // Alice and bob take slots 0 and 1, so m13 lands in slot 15, at roster position 4 + 13 = 17.
  EXPECT_EQ(table.userName[15], "m13");
  EXPECT_EQ(table.userIndex[15], 17);
}

TEST(RemoteSlots, EmptyRosterLeavesEverySlotFree)
{
  const auto table = sorvane::computeRemoteSlots({});
  EXPECT_EQ(table.count, 0);
  for (int s = 0; s < sorvane::kRemoteSlots; ++s)
  {
    // Free is -1 because 0 is a valid roster position.
    EXPECT_EQ(table.userIndex[(size_t)s], -1);
    EXPECT_TRUE(table.userName[(size_t)s].empty());
  }
}

TEST(RemoteSlots, RawNameBytesSurviveUnchanged)
{
  const std::string cut = "\xe4\xbd\xa0\xe5"; // a character cut in half
  const auto table = sorvane::computeRemoteSlots(roster({cut}));
  EXPECT_EQ(table.userName[0], cut);
}

TEST(RemoteSlots, ResolvingFollowsTheNameNotThePosition)
{
  struct Case
  {
    const char* what;
    std::vector<std::string> now;
    int recorded;
    std::string name;
    int expected;
  };
  // The recorded position wins while it still holds the name, which keeps users with equal names
  // apart. Otherwise the first match is taken: with y, x, x and position 0 recorded for x, the
  // answer is 1. An empty name matches nobody.
  const Case cases[] = {
    {"still there", {"a", "b", "c"}, 1, "b", 1},
    {"shifted up after a leave", {"b", "c"}, 1, "c", 1},
    {"shifted up from 2", {"b", "c"}, 2, "c", 1},
    {"left", {"a", "c"}, 1, "b", -1},
    {"duplicate names keep the recorded position", {"x", "x", "x"}, 2, "x", 2},
    {"duplicate moved: first with the name", {"y", "x", "x"}, 0, "x", 1},
    {"free slot", {"a"}, -1, "", -1},
    {"empty name", {"a"}, 0, "", -1},
    {"recorded past the end", {"a", "b"}, 7, "b", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sorvane::resolveSlotPosition(roster(c.now), c.recorded, c.name), c.expected) << c.what;
}

TEST(RemoteSlots, IllFormedNamesAreTestedForBotsSafely)
{
  struct Case
  {
    std::string name;
    bool bot;
  };
  // A bot name counts at the front only: ninbot followed by a broken byte is a bot, ninbot after
  // the @ is not.
  const Case cases[] = {
    {"ninbot\xf0@1.2.3.x", true},  {"\xf4", false},        {"bob\xe4", false},
    {"\xff\xfe@ninbot", false},     {"Jambot\xc3", true},    {"\xe4\xbd@1.2.3.x", false},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(sorvane::isBotUser(user(c.name)), c.bot) << c.name;
    const auto table = sorvane::computeRemoteSlots(roster({c.name}));
    EXPECT_EQ(table.count, c.bot ? 0 : 1) << c.name;
    if (!c.bot) { EXPECT_EQ(table.userName[0], c.name); }
  }
}
