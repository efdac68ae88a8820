// The chat relay: every room message the engine reports becomes its chat
// line or topic event, untrusted text made safe, and chat between two
// engines in one room of the loopback server.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "plugin/untrusted_text.h"
#include "relay_test_util.h"
#include "support/ninjam_server.h"

using relay_test::drainChat;
using sorvane_test::NinjamServer;

namespace
{

// The variable exists so that registration runs as a static initialiser, before RUN_ALL_TESTS.
// GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new relay_test::JuceEnvironment);

struct Line
{
  int type;
  std::string user;
  std::string text;
};

// One call of the chat callback and what must come out of the two queues. An empty lines or topics
// list is itself an expectation: nothing may appear there.
struct Case
{
  const char* name;
  std::vector<const char*> parms; // null entries stay null
  // Passed separately from the size of parms, so a case can claim fewer parts than it holds:
  // "parts beyond nparms" supplies three strings, says 2 and expects no line.
  int nparms;
  std::vector<Line> lines;
  std::vector<std::string> topics; // TopicChangedEvents, in order
};

// Checks the shape alone, so "99:99" would pass. The size test comes first and guards the
// indexing; the casts are needed because isdigit is undefined for negative char values.
bool isTimeOfDay(const std::string& t)
{
  return t == "--:--" || (t.size() == 5 && isdigit((unsigned char)t[0]) && isdigit((unsigned char)t[1]) &&
                          t[2] == ':' && isdigit((unsigned char)t[3]) && isdigit((unsigned char)t[4]));
}

TEST(ChatRelay, EveryRoomMessageBecomesItsLineOrEvent)
{
  const int Public = ChatMessageType::Public, Private = ChatMessageType::Private, Topic = ChatMessageType::Topic,
            Join = ChatMessageType::Join, Part = ChatMessageType::Part, Action = ChatMessageType::Action;
  // U+FFFD in UTF-8. The cases expect one for each rejected byte, not one for each broken
  // sequence: the cut-off pair E4 B8 gives two.
  const std::string fffd = "\xEF\xBF\xBD";
  // A control character becomes one blank however many bytes it takes: CR LF gives two blanks,
  // while the three-byte U+202E and the two-byte U+0085 give one each. In the topic case the
  // literal is split after \x01 because the hex escape would otherwise swallow the letter b.
  const std::vector<Case> cases = {
    {"public", {"MSG", "alice", "hello"}, 3, {{Public, "alice", "hello"}}, {}},
    {"action", {"MSG", "alice", "/me waves"}, 3, {{Action, "alice", "waves"}}, {}},
    {"action, blanks before the words", {"MSG", "alice", "/me   waves  twice"}, 3, {{Action, "alice", "waves  twice"}}, {}},
    {"action of blanks only keeps them", {"MSG", "alice", "/me   "}, 3, {{Action, "alice", "   "}}, {}},
    {"/me without a blank is public", {"MSG", "alice", "/me"}, 3, {{Public, "alice", "/me"}}, {}},
    {"/me and a letter is public", {"MSG", "alice", "/meow"}, 3, {{Public, "alice", "/meow"}}, {}},
    {"message without a sender", {"MSG", "", "hello"}, 3, {}, {}},
    {"message without a text", {"MSG", "alice", ""}, 3, {}, {}},
    {"message with null parts", {"MSG", nullptr, nullptr}, 3, {}, {}},
    {"message with parts beyond nparms", {"MSG", "alice", "hello"}, 2, {}, {}},
    {"private", {"PRIVMSG", "bob", "psst"}, 3, {{Private, "bob", "psst"}}, {}},
    {"private with an empty text", {"PRIVMSG", "bob", ""}, 3, {}, {}},
    {"topic from the server", {"TOPIC", "", "jam in A"}, 3, {{Topic, "", "房间主题：jam in A"}}, {"jam in A"}},
    {"no topic from the server", {"TOPIC", "", ""}, 3, {{Topic, "", "当前未设置主题。"}}, {""}},
    {"topic set by a user", {"TOPIC", "carol", "blues"}, 3, {{Topic, "carol", "carol 将房间主题设为：blues"}}, {"blues"}},
    {"topic cleared by a user", {"TOPIC", "carol", ""}, 3, {{Topic, "carol", "carol 清除了房间主题。"}}, {""}},
    {"topic of two parts: event only", {"TOPIC", "carol"}, 2, {}, {""}},
    {"join with a masked address", {"JOIN", "bob@10.0.0.x"}, 2, {{Join, "bob@10.0.0.x", "bob 加入了房间"}}, {}},
    {"join of a name starting with @", {"JOIN", "@odd"}, 2, {{Join, "@odd", "@odd 加入了房间"}}, {}},
    {"part", {"PART", "dave@x", "bye"}, 3, {{Part, "dave@x", "dave 离开了房间"}}, {}},
    {"join without a name", {"JOIN", ""}, 2, {}, {}},
    {"unknown kind", {"VOTE", "eve", "yes"}, 3, {}, {}},
    {"kinds are case-sensitive", {"msg", "eve", "hi"}, 3, {}, {}},
    {"no parts at all", {"MSG"}, 0, {}, {}},
    {"invalid UTF-8 in sender and text",
     {"MSG", "x\xC0\xAFy", "bad\xFF\xFEtext \xE4\xB8"},
     3,
     {{Public, "x" + fffd + fffd + "y", "bad" + fffd + fffd + "text " + fffd + fffd}},
     {}},
    {"control characters cannot fake lines or reorder text",
     {"MSG", "mal\nlory", "one\r\ntwo\x1B[2J\xE2\x80\xAEtxet\x7F\xC2\x85"},
     3,
     {{Public, "mal lory", "one  two [2J txet  "}},
     {}},
    {"topic text is made safe in the line and the event",
     {"TOPIC", "", "a\x01" "b\xFF"},
     3,
     {{Topic, "", "房间主题：a b" + fffd}},
     {"a b" + fffd}},
    {"valid UTF-8 passes unchanged", {"MSG", "李雷", "你好 ünïcode 🎸"}, 3, {{Public, "李雷", "你好 ünïcode 🎸"}}, {}},
  };

  // One processor serves the whole table, so each pass has to empty both the chat queue and the
  // event queue, or its leftovers would be counted against the next case.
  LarkspanJuceProcessor p;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<const char*> parms = c.parms;
    // Pads the array with nulls to five entries, so an index up to 4 reads null instead of running
    // past the vector; {"MSG"} becomes MSG and four nulls.
    parms.resize(5, nullptr);
    sorvaneChatCallback(&p, p.njClient.get(), parms.data(), c.nparms);
    const auto lines = drainChat(p);
    // Has to be fatal: the loop below indexes the expected lines by the number received.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); i++)
    {
      EXPECT_EQ(lines[i].type, c.lines[i].type);
      EXPECT_EQ(lines[i].user, c.lines[i].user);
      EXPECT_EQ(lines[i].text, c.lines[i].text);
      EXPECT_TRUE(isTimeOfDay(lines[i].time)) << lines[i].time;
    }
    std::vector<std::string> topics;
    // The type is asserted before std::get, which throws on another alternative. An event of a
    // different kind therefore fails the case as well.
    while (auto e = p.eventQueue.try_pop())
    {
      ASSERT_TRUE(std::holds_alternative<larkspan::TopicChangedEvent>(*e));
      topics.push_back(std::get<larkspan::TopicChangedEvent>(*e).topic);
    }
    EXPECT_EQ(topics, c.topics);
  }
  // Null arguments are ignored as a whole.
  sorvaneChatCallback(&p, nullptr, nullptr, 3);
  sorvaneChatCallback(nullptr, nullptr, nullptr, 3);
  EXPECT_TRUE(drainChat(p).empty());
  // Messages ignored for their content do not count as dropped, although many of the cases above
  // produced no line.
  EXPECT_EQ(p.chatRelayDropped.load(), 0u);
}

// Nothing drains the queue here, so the first pushes fill it to its capacity and the last three
// are refused, each adding one to the counter. Reading the capacity from the queue keeps the test
// valid if its size changes.
TEST(ChatRelay, FullRingsDropAndCount)
{
  LarkspanJuceProcessor p;
  const char* msg[] = {"MSG", "a", "x", nullptr, nullptr};
  const size_t room = p.chatQueue.capacity();
  for (size_t i = 0; i < room + 3; i++) sorvaneChatCallback(&p, nullptr, msg, 5);
  EXPECT_EQ(p.chatQueue.size(), room);
  EXPECT_EQ(p.chatRelayDropped.load(), 3u);
}

TEST(ChatRelay, TimeOfDayIsLocalWithAFallback)
{
  const char* oldTz = getenv("TZ");
  // Copied because a later setenv may invalidate the pointer that getenv returned. TZ belongs to
  // the whole process, so the old value has to be put back for the tests that follow.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ; a conversion such as localtime_r is not required to do that
  // itself.
  tzset();
  EXPECT_EQ(formatTimeOfDay(0), "00:00");
  // Seconds are cut off, not rounded: 13:07:59 stays 13:07.
  EXPECT_EQ(formatTimeOfDay(13 * 3600 + 7 * 60 + 59), "13:07");
  // The sign in a POSIX TZ string is inverted, so JST-9 lies nine hours ahead of UTC and 13:07
  // reads 22:07.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(formatTimeOfDay(13 * 3600 + 7 * 60), "22:07");
  // An unset TZ and an empty one differ, so a variable that was absent is removed again. The
  // checks above are non-fatal, which guarantees that this restore is reached.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // Times the C library cannot convert.
  EXPECT_EQ(formatTimeOfDay((std::time_t)-1), "--:--");
  // With a 64-bit time_t this year does not fit the int year field of struct tm, so the conversion
  // fails and the fallback appears.
  EXPECT_EQ(formatTimeOfDay(std::numeric_limits<std::time_t>::max()), "--:--");
  EXPECT_TRUE(isTimeOfDay(currentTimeString()));
}

TEST(UntrustedText, LicenceTextKeepsItsLines)
{
  // Unlike the single-line form, this one drops a control character instead of blanking it: \x07
  // vanishes. CR LF and a lone CR each become one LF, and the tab stays.
  EXPECT_EQ(sorvane::sanitizeMultiline("one\r\ntwo\rthree\n\tfour\x07\xFF"), "one\ntwo\nthree\n\tfour\xEF\xBF\xBD");
  EXPECT_EQ(sorvane::sanitizeMultiline(nullptr), "");
  // Cut at a character boundary, never inside one.
  EXPECT_EQ(sorvane::sanitizeLine("ab\xE4\xB8\xAD", 5, 4), "ab");
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  const std::string r = "\xEF\xBF\xBD";
  // The inputs are an overlong slash, U+D800 and U+110000. Each byte is replaced separately,
  // giving 3, 3 and 4 marks, and the bars between them survive, so decoding resumes right after
  // the bad bytes.
  EXPECT_EQ(sorvane::sanitizeLine("\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80"),
            r + r + r + "|" + r + r + r + "|" + r + r + r + r);
}

// Two processors' engines in one room: a line typed in one reaches the
// other as the right kind of chat line.
TEST(ChatThread, ChatBetweenTwoEnginesThroughTheServer)
{
  NinjamServer::Options o;
  o.announce_join_part = true;
  NinjamServer server(o);
  ASSERT_TRUE(server.ok());

  // Declared before the engine threads and after the server, so destruction runs threads first,
  // then processors, then the server.
  LarkspanJuceProcessor a, b;
  relay_test::installRelay(a);
  relay_test::installRelay(b);
  relay_test::EngineThread ta(a), tb(b);
  {
    // The braces release the lock before the test starts waiting.
    const juce::ScopedLock la(a.clientLock);
    a.njClient->Connect(server.address().c_str(), "anna", "");
  }
  {
    const juce::ScopedLock lb(b.clientLock);
    b.njClient->Connect(server.address().c_str(), "ben", "");
  }
  ta.startThread();
  tb.startThread();
  // Both logins must be complete before anna types, since a line sent earlier could miss ben.
  ASSERT_TRUE(server.WaitUntil([&] { return ta.status.load() == 0 && tb.status.load() == 0; }, 10000));

  {
    const juce::ScopedLock la(a.clientLock);
    a.njClient->ChatMessage_Send("MSG", "hi ben");
    a.njClient->ChatMessage_Send("MSG", "/me plays a riff");
    a.njClient->ChatMessage_Send("PRIVMSG", "ben", "just you");
    a.njClient->ChatMessage_Send("TOPIC", "blues in E");
  }
  // Lives outside the predicate because each poll empties ben's queue; the four lines may arrive
  // over several polls.
  std::vector<ChatMessage> got;
  ASSERT_TRUE(server.WaitUntil(
    [&] {
      // Join and part lines are skipped, as how many ben sees depends on who logged in first.
      for (auto& m : drainChat(b))
        if (m.type != ChatMessageType::Join && m.type != ChatMessageType::Part) got.push_back(std::move(m));
      return got.size() >= 4;
    },
    10000));
  ASSERT_EQ(got.size(), 4u);
  // The indexes rely on the lines arriving in the order anna sent them.
  EXPECT_EQ(got[0].type, ChatMessageType::Public);
  EXPECT_EQ(got[0].user, "anna");
  EXPECT_EQ(got[0].text, "hi ben");
  EXPECT_EQ(got[1].type, ChatMessageType::Action);
  EXPECT_EQ(got[1].text, "plays a riff");
  EXPECT_EQ(got[2].type, ChatMessageType::Private);
  EXPECT_EQ(got[2].text, "just you");
  EXPECT_EQ(got[3].type, ChatMessageType::Topic);
  EXPECT_EQ(got[3].text, "anna 将房间主题设为：blues in E");
  // Each topic event overwrites the flag, so the last one decides and a topic reported at login
  // does not spoil the result.
  bool topicEvent = false;
  while (auto e = b.eventQueue.try_pop())
    if (auto* t = std::get_if<larkspan::TopicChangedEvent>(&*e)) topicEvent = t->topic == "blues in E";
  EXPECT_TRUE(topicEvent);

  // The private line went to ben only; anna hears her own public lines back.
  ASSERT_TRUE(server.WaitUntil(
    [&] {
      return server.CountReceived(server.ClientByUser("anna"), 0xC0) >= 4;
    }));
  // Stopped before the final drain and the disconnects, so no engine thread adds lines or uses an
  // engine meanwhile. The argument is the longest wait in milliseconds.
  ta.stopThread(5000);
  tb.stopThread(5000);
  const auto own = drainChat(a);
  for (const auto& m : own) EXPECT_NE(m.type, ChatMessageType::Private);
  {
    const juce::ScopedLock la(a.clientLock);
    a.njClient->Disconnect();
  }
  {
    const juce::ScopedLock lb(b.clientLock);
    b.njClient->Disconnect();
  }
}

} // namespace
