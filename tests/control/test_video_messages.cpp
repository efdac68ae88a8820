// What the video companion derives from a login and the exact texts it
// sends: room ids and hashes, page addresses, stream identifiers (in any
// process locale), collision suffixes, JSON escaping of hostile and cut
// names, the delays and popout numbers that must not overflow.
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "control/video_messages.h"
#include "control/video_server.h"

namespace
{
using namespace larkspan::video;

TEST(VideoMessagesTest, RoomIdsAndPasswordHashes)
{
  struct Case
  {
    const char* server;
    const char* password;
    const char* room;
    const char* hash;
  } const cases[] = {
    // Open room: the fixed suffix; digest bytes 0x01 keep their leading zero.
    {"ninbot.com:2049", "", "ql-c9e31675e7fd01f6", ""},
    // The same host without ":2049" is another room.
    {"ninbot.com", "", "ql-3b1eab3b8ef1b680", ""},
    // A first byte below 0x10.
    {"room1.example:2049", "", "ql-094c00d717fd693e", ""},
    {"ninbot.com:2049", "secret", "ql-59b65258012228d7", "07c57dd724fdcf79"},
    // UTF-8 password; its hash starts with a zero byte.
    {"127.0.0.1:2049", "\xE5\xAF\x86\xE7\xA0\x81", "ql-b2e8a72e859f7286", "0036ef2b292b12ea"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.server) + " / " + c.password);
    const std::string room = roomIdFor(c.server, c.password);
    EXPECT_EQ(room, c.room);
    EXPECT_EQ(room.size(), 19u);
    EXPECT_EQ(passwordHashFor(c.password, room), c.hash);
  }
}

TEST(VideoMessagesTest, PageAddresses)
{
  const std::string chinese = "\xE5\xBC\xA0\xE4\xB8\x89"; // two CJK letters
  struct Case
  {
    std::string push;
    std::string hash;
    std::string expected;
  } const cases[] = {
    {"redfox", "", "https://video.test/video/?room=ql-c9e31675e7fd01f6&push=redfox&wsPort=7170&ad=0&autostart"},
    {"redfox", "07c57dd724fdcf79",
     "https://video.test/video/?room=ql-c9e31675e7fd01f6&push=redfox&wsPort=7170&ad=0&autostart"
     "#password=07c57dd724fdcf79"},
    {sanitizeUsername(chinese + "@1.2.3.x"), "",
     "https://video.test/video/?room=ql-c9e31675e7fd01f6&push=%E5%BC%A0%E4%B8%89123x&wsPort=7170&ad=0&autostart"},
    {"a_b-c.d~(e)", "", "https://video.test/video/?room=ql-c9e31675e7fd01f6&push=a_b-c.d~(e)&wsPort=7170&ad=0&autostart"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pageAddress("video.test", "ql-c9e31675e7fd01f6", c.push, 7170, c.hash), c.expected);
  EXPECT_EQ(queryEscape("a b&c=d#e%"), "a%20b%26c%3Dd%23e%25");
}

// glibc's iswalnum follows the process locale: in "C" every non-ASCII letter
// would be dropped, and every Chinese name would become "user".
TEST(VideoMessagesTest, StreamIdentifiersInEveryLocale)
{
  struct Case
  {
    std::string name;
    std::string expected;
  } const cases[] = {
    {"red fox", "redfox"},
    {"anonymous:kit", "anonymouskit"},
    {"dj_x 2", "dj_x2"},
    {"-.-", "user"},
    {"", "user"},
    {"\xE5\xBC\xA0\xE4\xB8\x89@1.2.3.x", "\xE5\xBC\xA0\xE4\xB8\x89" "123x"},
    {"\xC3\x89lodie!", "\xC3\x89lodie"},
    {"\xF0\x9F\x8E\xB8kit", "kit"}, // an emoji is no letter
    {"\xFF\xFE", "user"},             // invalid bytes
    {"ab\xE5\xBC", "ab"},             // cut mid-sequence
  };
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"})
  {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const auto& c : cases) EXPECT_EQ(sanitizeUsername(c.name), c.expected) << locale << ": " << c.name;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

std::vector<std::string> StreamIds(const std::vector<std::string>& names)
{
  std::vector<RosterEntry> entries;
  rosterMessage(names, &entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.streamId);
  return out;
}

TEST(VideoMessagesTest, CollisionsWithinOneRoster)
{
  EXPECT_EQ(StreamIds({"kit", "kit", "kit"}), (std::vector<std::string>{"kit", "kit_1", "kit_2"}));
  EXPECT_EQ(StreamIds({"bo_2", "bo", "bo"}), (std::vector<std::string>{"bo_2", "bo", "bo_2b"}));
  EXPECT_EQ(StreamIds({"-", "."}), (std::vector<std::string>{"user", "user_1"}));

  std::vector<std::string> equal(27, "kit"), expected{"kit"};
  for (int i = 1; i < 27; i++) expected.push_back("kit_" + std::to_string(i));
  EXPECT_EQ(StreamIds(equal), expected);

  // Every letter taken: the last resort "_x".
  std::vector<std::string> crowded{"kit", "kit_27"};
  for (char c = 'b'; c <= 'z'; c++) crowded.push_back(std::string("kit_27") + c);
  crowded.push_back("kit");
  ASSERT_EQ(crowded.size(), 28u);
  EXPECT_EQ(StreamIds(crowded).back(), "kit_27_x");
}

TEST(VideoMessagesTest, ExactTexts)
{
  larkspan::SessionSnapshot s{"ql-c9e31675e7fd01f6", "red\"fox", 7170, 0, ""};
  EXPECT_EQ(configMessage(s),
            "{\"type\":\"config\",\"room\":\"ql-c9e31675e7fd01f6\",\"push\":\"red\\\"fox\",\"noaudio\":true,"
            "\"wsPort\":7170}");
  EXPECT_EQ(openMessages(s).size(), 1u) << "no delay stored: config alone";
  s.bufferDelayMs = 8000;
  s.syncMode = "calculated";
  EXPECT_EQ(openMessages(s),
            (std::vector<std::string>{configMessage(s),
                                      "{\"type\":\"bufferDelay\",\"delayMs\":8000,\"syncMode\":\"calculated\"}"}));
  EXPECT_EQ(bufferDelayMessage(8000, "measured"), "{\"type\":\"bufferDelay\",\"delayMs\":8000,\"syncMode\":\"measured\"}");
  EXPECT_EQ(bufferDelayMessage(450, ""), "{\"type\":\"bufferDelay\",\"delayMs\":450}");
  EXPECT_EQ(popoutMessage("kit_1"), "{\"type\":\"popout\",\"streamId\":\"kit_1\"}");
  EXPECT_EQ(deactivateMessage(), "{\"type\":\"deactivate\"}");
  EXPECT_EQ(rosterMessage({}), "{\"type\":\"roster\",\"users\":[]}");
  EXPECT_EQ(rosterMessage({"kit", "kit"}),
            "{\"type\":\"roster\",\"users\":[{\"idx\":0,\"name\":\"kit\",\"streamId\":\"kit\"},"
            "{\"idx\":1,\"name\":\"kit\",\"streamId\":\"kit_1\"}]}");
}

// Names are the engine's bytes: quotes and controls are escaped, "/" and
// DEL are not, invalid or cut sequences become U+FFFD (a browser drops a
// page sent invalid UTF-8), and the stream identifier keeps letters only.
TEST(VideoMessagesTest, HostileNamesEscaped)
{
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case
  {
    std::string name;
    std::string jsonName;
    std::string streamId;
  } const cases[] = {
    {"a\"b", "a\\\"b", "ab"},
    {"a\\b", "a\\\\b", "ab"},
    {std::string("a\x01", 2) + "b", "a\\u0001b", "ab"},
    {"a\tb\nc\rd", "a\\tb\\nc\\rd", "abcd"},
    {"a/b\x7F", "a/b\x7F", "ab"},
    {"\xF0\x9F\x8E\xB8", "\xF0\x9F\x8E\xB8", "user"},
    {"x\xFF", "x" + fffd, "x"},
    {"x\xE5\xBC", "x" + fffd + fffd, "x"}, // a CJK letter cut at 128 bytes
    {std::string("n\0m", 3), "n\\u0000m", "nm"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.jsonName);
    EXPECT_EQ(rosterMessage({c.name}),
              "{\"type\":\"roster\",\"users\":[{\"idx\":0,\"name\":\"" + c.jsonName + "\",\"streamId\":\"" +
                c.streamId + "\"}]}");
  }
  EXPECT_EQ(escapeJsonString("\x1f"), "\\u001f");
}

// The largest roster the engine can hold (1024 names of 128 bytes) must
// fit a page's send queue, or a page that reads would be closed.
TEST(VideoMessagesTest, LargestRosterFitsAPageQueue)
{
  const size_t cap = larkspan::VideoServerSettings{}.maxQueuedBytes;
  for (const std::string& name : {std::string(128, '\x01'), std::string(128, '\xFF'), std::string(128, 'k'),
                                  std::string(64, '"') + std::string(64, 'k')})
  {
    const std::vector<std::string> names(1024, name);
    EXPECT_LT(rosterMessage(names).size(), cap / 2) << (int)(unsigned char)name[0];
  }
}

TEST(VideoMessagesTest, DelaysAndPopoutNumbersNeverOverflow)
{
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct DelayCase
  {
    float bpm;
    int bpi;
    int ms;
  } const delays[] = {{120, 16, 8000}, {95, 32, 20210}, {0, 16, 0},  {120, 0, 0},   {-120, 16, 0},
                      {nan, 16, 0},    {inf, 16, 0},    {1e-30f, 16, 0}, {0.001f, 1024, 0}, {1, 1, 60000}};
  for (const auto& d : delays) EXPECT_EQ(calculatedDelayMs(d.bpm, d.bpi), d.ms) << d.bpm << " x " << d.bpi;

  EXPECT_EQ(measuredDelayMs(1000, 1450), 450);
  EXPECT_EQ(measuredDelayMs(5000, 5000), 0);
  EXPECT_EQ(measuredDelayMs(1, std::numeric_limits<int64_t>::max()), INT_MAX);

  struct PopoutCase
  {
    const char* address;
    int n;
  } const popouts[] = {{"/Larkspan/video/popout/3x", 3},   {"/Larkspan/video/popout/ 7", 7},
                       {"/Larkspan/video/popout/+2", 2},   {"/Larkspan/video/popout/-1", -1},
                       {"/Larkspan/video/popout/", 0},     {"/Larkspan/video/popout/x3", 0},
                       {"/Larkspan/video/popout/99999999999999999999", INT_MAX},
                       {"/Larkspan/video/popout/-99999999999999999999", INT_MIN}};
  for (const auto& p : popouts) EXPECT_EQ(popoutNumber(p.address), p.n) << p.address;
}

} // namespace
