// The companion's WebSocket server as pages see it: who may connect, what a
// page receives when it opens and afterwards, and that a hostile, stalled
// or non-reading page costs only itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/video_messages.h"
#include "video_test_rig.h"

namespace
{
using namespace sorvane_test;

// Drops every line that starts with the prefix. The callers pass the colon and space too, so
// "Host: " matches that header and no longer name that begins alike.
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& prefix)
{
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.compare(0, prefix.size(), prefix) != 0) out.push_back(l);
  return out;
}

// Replaces a header by removing each line with that prefix and appending the new one, so the
// changed header moves to the end of the request. If the list has no such header, as with
// X-Filler, it is simply added.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& prefix, const std::string& value)
{
  lines = Without(std::move(lines), prefix);
  lines.push_back(prefix + value);
  return lines;
}

TEST(VideoPagesTest, HandshakeAdmitsOnlyThePageOnLoopback)
{
  VideoRig rig;
  rig.activate();
  ASSERT_TRUE(rig.video->isActive());
  const int port = rig.port();
  const std::string p = std::to_string(port);

  // A stalled handshake, started first: closed by the server on its own.
  WsClient stalled;
  ASSERT_TRUE(stalled.connect(port));
  // The blank line that ends a request head is left out, so the server keeps waiting for more.
  // Sent before the table runs, its time limit passes while the other cases are checked.
  stalled.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");

  // A complete, acceptable request. The rows built from it change one header each, so a refusal
  // can be put down to that header.
  const auto page = WsClient::pageHeaders(port, kPageOrigin);
  struct Case
  {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } const cases[] = {
    {"the page", page, 101},
    {"Host localhost with the port", With(page, "Host: ", "localhost:" + p), 101},
    {"Host 127.0.0.1 without a port", With(page, "Host: ", "127.0.0.1"), 101},
    {"Host localhost without a port", With(page, "Host: ", "localhost"), 101},
    {"another port", With(page, "Host: ", "127.0.0.1:1"), 403},
    {"another host (rebinding)", With(page, "Host: ", "evil.example:" + p), 403},
    {"a host that starts alike", With(page, "Host: ", "127.0.0.1.evil.example"), 403},
    {"plain http origin", With(page, "Origin: ", "http://video.test"), 403},
    {"origin with a port", With(page, "Origin: ", "https://video.test:8443"), 403},
    {"origin that starts alike", With(page, "Origin: ", "https://video.test.evil.example"), 403},
    {"another site", With(page, "Origin: ", "https://evil.example"), 403},
    {"opaque origin", With(page, "Origin: ", "null"), 403},
    {"no origin", Without(page, "Origin: "), 403},
    {"two origins", [&] {
       // Appended rather than replaced through With, so the valid origin stays first and the
       // request carries both. A check that looked at the first Origin alone would let it pass.
       auto h = page;
       h.push_back("Origin: https://evil.example");
       return h;
     }(),
     403},
    {"no key", Without(page, "Sec-WebSocket-Key: "), 400},
    {"no version (the library's answer to a draft-76 request)", Without(page, "Sec-WebSocket-Version: "), 500},
    {"an older version", With(page, "Sec-WebSocket-Version: ", "8"), 400},
    {"no host", Without(page, "Host: "), 400},
    {"a 20 KB header", With(page, "X-Filler: ", std::string(20000, 'a')), 431},
    {"plain GET", {"Host: 127.0.0.1:" + p}, 426},
  };
  int refused = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    const WsHttpReply reply = client.handshake(c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    if (c.status == 101)
    {
      client.startReading();
      EXPECT_TRUE(client.waitTexts(1)) << "config on open";
    }
    else
    {
      refused++;
      EXPECT_TRUE(client.waitClosed()) << "a refused handshake is closed";
    }
  }

  EXPECT_TRUE(stalled.waitClosed(10000)) << "a handshake that never ends is cut (after 3 s)";
  // The extra one is the stalled handshake, which counts as rejected as well: 16 refused rows and
  // the stalled client make at least 17. The count is polled because the client can see its
  // connection close before the server has updated its figures.
  EXPECT_TRUE(PumpUntil([&] { return (int)rig.video->serverStats().rejected >= refused + 1; }));
  // The four rows that expect 101, and nothing else, may count as opened.
  EXPECT_EQ(rig.video->serverStats().opened, 4u);
}

// Open sequences: config alone, or config and the stored delay.
TEST(VideoPagesTest, WhatAPageGetsWhenItOpens)
{
  // Must be built from the same server address and empty password that VideoRig::activate uses by
  // default, or the expected room differs.
  const std::string room = larkspan::video::roomIdFor("127.0.0.1:2049", "");
  // Takes the port as an argument because the rig asks for port 0 and the real number is known
  // only after activation. The push name "redfox" comes from the rig's default user "red fox".
  auto config = [&](int port) {
    return "{\"type\":\"config\",\"room\":\"" + room + "\",\"push\":\"redfox\",\"noaudio\":true,\"wsPort\":" +
           std::to_string(port) + "}";
  };
  // An empty delay means that no bufferDelay message may come. The calculated value is the length
  // of one interval: 16 beats at 120 bpm are 16 * 60000 / 120 = 8000 ms. The third row has the
  // same tempo, so its 450 shows that a measurement wins over the calculation.
  struct Case
  {
    const char* name;
    float bpm;
    int bpi;
    int measuredBefore;
    std::string delay;
  } const cases[] = {
    {"no tempo, no measurement", 0.0f, 0, 0, ""},
    {"a calculated interval", 120.0f, 16, 0, "{\"type\":\"bufferDelay\",\"delayMs\":8000,\"syncMode\":\"calculated\"}"},
    {"a measurement survives activation", 120.0f, 16, 450,
     "{\"type\":\"bufferDelay\",\"delayMs\":450,\"syncMode\":\"measured\"}"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    VideoRig rig;
    rig.processor->roomBpm = c.bpm;
    rig.processor->roomBpi = c.bpi;
    // Reported from another thread, as a session would, and joined so that the value is stored
    // before activation starts.
    if (c.measuredBefore) std::thread([&] { rig.video->setMeasuredBufferDelay(c.measuredBefore); }).join();
    rig.activate();
    auto page = rig.page(c.delay.empty() ? 1 : 2);
    ASSERT_NE(page, nullptr);
    std::vector<std::string> expected{config(rig.port())};
    if (!c.delay.empty()) expected.push_back(c.delay);
    rig.roster({"kit"}); // a marker: nothing else came before it
    // Waits for the marker as well. Once it is there, whatever was sent before it has arrived, and
    // the exact comparison below fails on an extra message as well as on a missing one.
    ASSERT_TRUE(page->waitTexts(expected.size() + 1));
    auto texts = page->texts();
    texts.pop_back();
    EXPECT_EQ(texts, expected);
  }
}

TEST(VideoPagesTest, RosterPopoutAndDeactivation)
{
  VideoRig rig;
  rig.activate();
  auto page = rig.page();
  ASSERT_NE(page, nullptr);
  auto other = rig.page();
  ASSERT_NE(other, nullptr);

  rig.roster({"kit", "kit", "bo@1.2.3.x"});
  ASSERT_TRUE(page->waitTexts(2));
  EXPECT_EQ(page->texts()[1], larkspan::video::rosterMessage({"kit", "kit", "bo@1.2.3.x"}));
  // Equal names are kept as separate entries: the popout position counts entries, not distinct
  // names.
  ASSERT_EQ(rig.video->state().cachedRoster.size(), 3u);

  // Ignored: positions outside 1-16 or past the roster, values below 0.5.
  for (const char* address : {"/Larkspan/video/popout/0", "/Larkspan/video/popout/17", "/Larkspan/video/popout/",
                              "/Larkspan/video/popout/4", "/Larkspan/video/popout/99999999999"})
    larkspan::handleVideoOsc(rig.video.get(), address, 1.0f);
  larkspan::handleVideoOsc(rig.video.get(), "/Larkspan/video/popout/2", 0.0f);
  larkspan::handleVideoOsc(rig.video.get(), "/Larkspan/video/unknown", 1.0f);
  // The popout expected below comes from this call, the only one here with a position inside the
  // roster and a value of at least 0.5: "2x" is read as position 2.
  larkspan::handleVideoOsc(rig.video.get(), "/Larkspan/video/popout/2x", 1.0f);
  ASSERT_TRUE(page->waitTexts(3));
  // Positions count from 1, so 2 is the second "kit", whose stream id carries the suffix _1 to
  // tell it from the first.
  EXPECT_EQ(page->texts()[2], "{\"type\":\"popout\",\"streamId\":\"kit_1\"}");

  // An empty roster empties the cache.
  rig.roster({});
  ASSERT_TRUE(page->waitTexts(4));
  EXPECT_EQ(page->texts()[3], "{\"type\":\"roster\",\"users\":[]}");
  EXPECT_TRUE(rig.video->state().cachedRoster.empty());

  // A roster reported just before the switch-off is dropped.
  std::thread([&] { rig.video->onRosterChanged({"late"}); }).join();
  // The test thread is the message thread and has not pumped since the report, so the rebuild is
  // still posted when the switch-off runs.
  larkspan::handleVideoOsc(rig.video.get(), "/Larkspan/video/active", 0.0f);
  EXPECT_FALSE(rig.video->isActive());
  for (auto* p : {page.get(), other.get()})
  {
    ASSERT_TRUE(p->waitClosed());
    EXPECT_EQ(p->texts().back(), "{\"type\":\"deactivate\"}");
    EXPECT_EQ(p->closeCode(), 1000);
  }
  // Runs the rebuild left over from before the switch-off. It must neither refill the cache nor
  // send anything.
  pumpMessages();
  EXPECT_TRUE(rig.video->state().cachedRoster.empty());
  // The five are config, roster, popout, empty roster and deactivate.
  EXPECT_EQ(page->texts().size(), 5u) << "nothing after the deactivation notice";
}

// Roster reports that come faster than the message thread runs pile up as
// one pending list: the latest wins, one post at a time.
TEST(VideoPagesTest, ABurstOfRostersSendsTheLatestOnce)
{
  VideoRig rig;
  rig.activate();
  auto page = rig.page();
  ASSERT_NE(page, nullptr);
  // The join blocks the message thread until all 1000 reports are in, so no rebuild can run
  // between them.
  std::thread([&] {
    for (int i = 0; i < 1000; i++) rig.video->onRosterChanged({"kit" + std::to_string(i)});
  }).join();
  pumpMessages();
  rig.roster({"marker"});
  // Config, the burst's one roster and the marker. If an older list had gone out too, kit999 and
  // the marker would sit at later positions and the checks below would fail.
  ASSERT_TRUE(page->waitTexts(3));
  const auto texts = page->texts();
  EXPECT_EQ(texts[1], larkspan::video::rosterMessage({"kit999"}));
  EXPECT_EQ(texts[2], larkspan::video::rosterMessage({"marker"}));
}

TEST(VideoPagesTest, AtMost128PagesHandshakesIncluded)
{
  VideoRig rig;
  rig.activate();
  std::vector<std::unique_ptr<WsClient>> pages;
  // 127 open pages and the unfinished handshake below make 128. The unfinished one comes last
  // because the server cuts handshakes that take too long.
  for (int i = 0; i < 127; i++)
  {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->open(rig.port(), kPageOrigin)) << i;
  }
  WsClient halfway; // a handshake in progress holds a place too
  ASSERT_TRUE(halfway.connect(rig.port()));
  // The place is taken when the server notices the connection, not when connect returns. Without
  // this wait the next client could get in as number 128.
  ASSERT_TRUE(PumpUntil([&] { return rig.video->serverStats().pages == 128; }));

  WsClient refused;
  ASSERT_TRUE(refused.connect(rig.port()));
  EXPECT_EQ(refused.handshake(WsClient::pageHeaders(rig.port(), kPageOrigin)).status, 503);

  pages.front()->close();
  // At most 127 rather than exactly 127, since the unfinished handshake may run out of time
  // meanwhile and free its place too.
  ASSERT_TRUE(PumpUntil([&] { return rig.video->serverStats().pages <= 127; }));
  WsClient admitted;
  EXPECT_TRUE(admitted.open(rig.port(), kPageOrigin)) << "a freed place is taken again";
}

TEST(VideoPagesTest, HostileFramesCloseOnlyThatPage)
{
  VideoRig rig;
  rig.activate();
  auto bystander = rig.page();
  ASSERT_NE(bystander, nullptr);
  // Close code 1009 means a message too big and 1002 a protocol error. WebSocket clients must mask
  // their frames, and opcode 0x3 is reserved.
  struct Case
  {
    const char* name;
    int opcode;
    std::string payload;
    bool masked;
    int closeCode;
  } const cases[] = {
    {"a 1 MiB message", 0x1, std::string(1 << 20, 'a'), true, 1009},
    {"an unmasked frame", 0x1, "hello", false, 1002},
    {"a reserved opcode", 0x3, "x", true, 1002},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto hostile = rig.page();
    ASSERT_NE(hostile, nullptr);
    hostile->sendFrame(c.opcode, c.payload, c.masked);
    EXPECT_TRUE(hostile->waitClosed());
    EXPECT_EQ(hostile->closeCode(), c.closeCode);
  }
  // Text a page sends is ignored, the page stays.
  auto chatty = rig.page();
  ASSERT_NE(chatty, nullptr);
  for (int i = 0; i < 100; i++) chatty->sendFrame(0x1, "{\"type\":\"hello\"}");

  // The roster arriving as the second text on both pages shows that the server still serves them
  // after the closed pages and the 100 ignored texts.
  rig.roster({"kit"});
  EXPECT_TRUE(bystander->waitTexts(2));
  EXPECT_TRUE(chatty->waitTexts(2));
  EXPECT_FALSE(bystander->closed());
}

TEST(VideoPagesTest, PagesThatStopAnsweringPingsAreCut)
{
  // The pong timeout is shorter than the ping interval, so a page that misses one answer is cut
  // before its next ping is due.
  VideoRig rig([](VideoRig::Options& o) {
    o.server.pingIntervalMs = 1000;
    o.server.pongTimeoutMs = 900;
  });
  rig.activate();
  auto answering = rig.page(1, true);
  auto silent = rig.page(1, false);
  ASSERT_NE(answering, nullptr);
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(silent->waitClosed(10000));
  EXPECT_GE(silent->pingsSeen(), 1u);
  // A third ping means that the deadlines of the first two have passed, so the page stayed because
  // it answered and not because its time had yet to run out.
  EXPECT_TRUE(PumpUntil([&] { return answering->pingsSeen() >= 3; }, 10000));
  EXPECT_FALSE(answering->closed());
  EXPECT_EQ(rig.video->serverStats().unanswered, 1u);
}

// A page that stops reading is closed once its queue would pass the cap;
// the page that reads gets every roster, in order.
TEST(VideoPagesTest, APageThatNeverReadsIsClosedOthersGetAll)
{
  VideoRig rig([](VideoRig::Options& o) { o.server.pingIntervalMs = 0; }); // cut for its queue, not its silence
  rig.activate();
  WsClient stuck;
  // startReading is never called on this client, so what the server sends to it piles up.
  ASSERT_TRUE(stuck.open(rig.port(), kPageOrigin, 4096));
  auto reader = rig.page();
  ASSERT_NE(reader, nullptr);

  std::vector<std::string> names;
  // The number in each address keeps the names distinct. At about 120 characters each, 1024 names
  // make a roster of more than 150000 bytes, or some 30 MB over 200 rounds.
  for (int i = 0; i < 1024; i++) names.push_back(std::string(110, 'k') + "@10.0." + std::to_string(i) + ".x");
  const int rosters = 200;
  for (int k = 0; k < rosters; k++)
  {
    names[0] = "marker" + std::to_string(k);
    rig.roster(names);
    // Waiting each round keeps the reader from falling behind, so its own queue stays short.
    // Config and k + 1 rosters make k + 2 texts.
    ASSERT_TRUE(reader->waitTexts((size_t)k + 2, 20000)) << k;
  }
  const auto texts = reader->texts();
  // Text 0 is the config, so roster k is text k + 1. The closing quote in the search keeps marker1
  // from matching marker10.
  for (int k = 0; k < rosters; k++)
    EXPECT_NE(texts[(size_t)k + 1].find("\"name\":\"marker" + std::to_string(k) + "\""), std::string::npos) << k;
  EXPECT_GT(texts.back().size(), 150000u);
  // Exactly one: the stuck page overflowed and the reader, sent the same rosters, did not.
  EXPECT_EQ(rig.video->serverStats().overflowed, 1u);
  EXPECT_TRUE(stuck.waitClosed(10000)) << "the stuck page was cut";
  EXPECT_FALSE(reader->closed());
}

} // namespace
