// The public room list over the loopback HTTP server: both answer forms with
// their edge cases, every way a download can fail, the bounds on what a
// hostile list service can make us hold, and one result per request.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/server_list.h"
#include "support/http_server.h"

using larkspan::ServerListEntry;
using larkspan::ServerListResult;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;

namespace larkspan
{
// Sits in the entry's own namespace so that argument-dependent lookup finds it when googletest
// compares whole vectors. A field added to the entry must be added here too, or these tests cannot
// notice a difference in it.
bool operator==(const ServerListEntry& a, const ServerListEntry& b)
{
  return a.name == b.name && a.host == b.host && a.port == b.port && a.userCount == b.userCount &&
         a.maxUsers == b.maxUsers && a.userNames == b.userNames && a.topic == b.topic && a.bpm == b.bpm &&
         a.bpi == b.bpi && a.isLobby == b.isLobby;
}
// The hook googletest looks up, by the same rule, to print an entry when a comparison fails;
// without it a failure would show raw bytes.
void PrintTo(const ServerListEntry& e, std::ostream* os)
{
  *os << "{" << e.name << " " << e.host << ":" << e.port << " users " << e.userCount << "/" << e.maxUsers << " ["
      << e.userNames << "] topic [" << e.topic << "] " << e.bpm << "/" << e.bpi << (e.isLobby ? " lobby" : "") << "}";
}
} // namespace larkspan

namespace
{

// Expected entry for the text form, which has no separate room name, so the host serves as both.
// The topic stays at its default.
ServerListEntry entry(const std::string& host, int port, int users = 0, int maxUsers = 0,
                      const std::string& names = "", int bpm = 0, int bpi = 0, bool lobby = false)
{
  ServerListEntry e;
  e.name = host;
  e.host = host;
  e.port = port;
  e.userCount = users;
  e.maxUsers = maxUsers;
  e.userNames = names;
  e.bpm = bpm;
  e.bpi = bpi;
  e.isLobby = lobby;
  return e;
}

// Expected entry for the JSON form. Name and host are separate here, while the maximum, the user
// names and the tempo keep their defaults, even when the answer lists users by name.
ServerListEntry jsonEntry(const std::string& name, const std::string& host, int port, int users,
                          const std::string& topic = "")
{
  ServerListEntry e;
  e.name = name;
  e.host = host;
  e.port = port;
  e.userCount = users;
  e.topic = topic;
  return e;
}

// Steps the fetcher until the server has read n requests (the request
// goes out only while the fetcher is stepped).
bool stepUntilRequested(ServerListFetcher& f, const HttpServer& server, size_t n)
{
  // Bounded by rounds, not by a clock: 5000 rounds with a sleep of at least 1 ms each give the
  // server about five seconds or more.
  for (int i = 0; i < 5000 && server.request_count() < n; i++)
  {
    // A result this early means the download ended before the awaited request was seen, so the
    // caller's set-up has failed. The result itself is discarded.
    if (f.step()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.request_count() >= n;
}

// Steps the fetcher as the session thread's passes do, until its result.
std::optional<ServerListResult> runToEnd(ServerListFetcher& f, int limitMs = 15000)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < until)
  {
    // The result is looked at before isRunning(), because the step that delivers it also leaves
    // the fetcher idle. In the other order a finished download could be taken for one that ended
    // silently.
    if (auto r = f.step()) return r;
    // Idle without a result can yield nothing more, so this gives up at once instead of using up
    // the limit. The caller sees the same empty value as for a timeout.
    if (!f.isRunning()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Builds whole lines until at least the given size is reached, so the text can overshoot by less
// than one line. Hosts are numbered from 0, which lets a test tell which entries were kept.
std::string serverLines(size_t bytes)
{
  std::string s;
  for (int i = 0; s.size() < bytes; i++)
    s += "SERVER \"host" + std::to_string(i) + ".example:2049\" \"100 BPM/8\" \"1/8:user" + std::to_string(i) +
         "\"\n";
  return s;
}

// Declares a length that may differ from the body on purpose. Declaring 100 for a 23-byte line
// must be reported as incomplete; declaring 23 for two such lines must yield the first one only.
HttpResponse withLength(HttpResponse r, size_t length)
{
  r.headers.push_back("Content-Length: " + std::to_string(length));
  return r;
}

// The last two members have defaults, so most rows leave them out. Initialisation goes by
// position: a row that expects dropped entries has to spell out the timeout as well.
struct Case
{
  const char* name;
  HttpResponse response;
  std::string error;                    // expected error; empty: success
  std::vector<ServerListEntry> servers; // expected list
  int timeoutMs = ServerListFetcher::kDefaultTimeoutMs;
  uint64_t dropped = 0;                 // entries left out
};

TEST(ServerList, DownloadsAndReadsBothFormsAndReportsEveryFailure)
{
  // Longer than the name limit, so the JSON row that uses it must come back cut.
  const std::string bigName(300, 'n');
  // Text counts leave bots out: 3/8 with one bot among three names gives 2 of 8, and a count of 1
  // with four bots and two other names gives 2. Negative numbers become 0 and huge ones INT_MAX. A
  // port of 0, 65536 or -1 drops the entry, while one without digits falls back to 2049. Dropped
  // counts entries with a missing or overlong host or a bad port; comment lines, other keywords
  // and JSON items that are not objects are skipped without being counted.
  std::vector<Case> cases = {
    {"text: counts, tempo, bots left out",
     HttpResponse::Ok("SERVER \"jam.example:2050\" \"120 BPM/16\" \"3/8:alice,ninbot_a@1.2.x,bob\"\n"),
     "",
     {entry("jam.example", 2050, 2, 8, "alice, bob", 120, 16)}},
    {"text: empty room, lobby, default ports",
     HttpResponse::Ok("SERVER \"a.example:2051\" \"90/4\" \"0/5:(empty)\"\r\n"
                      "  \tSERVER \"lobby.example\" \"Lobby\" \"2/10:x,y\"\r\n"
                      "SERVER \"b.example:\" \"lobby\" \"\"\n"),
     "",
     {entry("a.example", 2051, 0, 5, "", 90, 4), entry("lobby.example", 2049, 2, 10, "x, y", 0, 0, true),
      entry("b.example", 2049, 0, 0, "", 0, 0, true)}},
    {"text: other lines, no address, no users colon",
     HttpResponse::Ok("\n\r\n  SERVER \"first.example:1\" \"\" \"4/9\"\n# comment SERVER \"not.example\"\n"
                      "SERVER \"\" \"1/1\" \"1/1:z\"\nSERVERS\nSERVER \"last.example:65535\" \"110\" \"x:y\""),
     "",
     {entry("first.example", 1), entry("last.example", 65535, 0, 0, "y")},
     ServerListFetcher::kDefaultTimeoutMs,
     1},
    {"text: bots of every kind and more bots than the count",
     HttpResponse::Ok("SERVER \"c.example\" \"\" \"1/8: NinBot , JamBot@x, autosong1,ninjamer ,carol, , dave\"\n"),
     "",
     {entry("c.example", 2049, 2, 8, "carol, dave")}},
    {"text: bad ports drop their entry, a port without digits is the default",
     HttpResponse::Ok("SERVER \"p0.example:0\" \"\" \"\"\nSERVER \"p1.example:65536\" \"\" \"\"\n"
                      "SERVER \"p2.example:99999999999999999999999\" \"\" \"\"\n"
                      "SERVER \"p3.example:-1\" \"\" \"\"\nSERVER \"p4.example:abc\" \"\" \"\"\n"
                      "SERVER \":2049\" \"\" \"\"\n"),
     "",
     {entry("p4.example", 2049)},
     ServerListFetcher::kDefaultTimeoutMs,
     5},
    {"text: negative and huge counts",
     HttpResponse::Ok("SERVER \"n.example\" \"-120 BPM/-8\" \"-3/-8:alice\"\n"
                      "SERVER \"h.example\" \"99999999999999/1\" \"99999999999999999/5:bob\"\n"),
     "",
     {entry("n.example", 2049, 0, 0, "alice"), entry("h.example", 2049, INT_MAX, 5, "bob", INT_MAX, 1)}},
    {"text: untrusted names are made safe, long fields bounded",
     HttpResponse::Ok("SERVER \"bad\xff" "host\" \"\" \"2/2:ev\xc0il,\x1b[31mred\"\n"
                      "SERVER \"" + std::string(300, 'h') + "\"\n"),
     "",
     {entry("bad\xEF\xBF\xBDhost", 2049, 2, 2, "ev\xEF\xBF\xBDil,  [31mred")},
     ServerListFetcher::kDefaultTimeoutMs,
     1},
    {"json: servers array, ip, portnum text, users array",
     HttpResponse::Ok("{\"servers\": [{\"name\": \"Room\", \"ip\": \"10.0.0.1\", \"portnum\": \"2051\", "
                      "\"users\": [\"a\", \"b\"]}]}"),
     "",
     {jsonEntry("Room", "10.0.0.1", 2051, 2)}},
    {"json: root array, host precedence, user_count, topic, default port",
     HttpResponse::Ok("[{\"name\":\"A\",\"host\":\"h.example\",\"ip\":\"x\",\"port\":2055,\"user_count\":\"7\","
                      "\"users\":3,\"topic\":\"jam\\u00e9\\n\"}, 5, [1], {\"name\":\"B\",\"address\":\"b.example\","
                      "\"port\":\"no\",\"users\":\"4\"}, {\"name\":\"C\",\"host\":\"c.example\",\"user_count\":\"-5\","
                      "\"users\":{\"x\":1}}]\n"),
     "",
     {jsonEntry("A", "h.example", 2055, 7, "jam\xC3\xA9 "), jsonEntry("B", "b.example", 2049, 4),
      jsonEntry("C", "c.example", 2049, 0)}},
    {"json: an entry without a host is skipped, bad ports dropped",
     HttpResponse::Ok("[{\"name\":\"only a name\"},{\"host\":\"x.example\",\"port\":\"70000\"},"
                      "{\"host\":\"y.example\",\"port\":\"-2\"}]"),
     "",
     {},
     ServerListFetcher::kDefaultTimeoutMs,
     3},
    {"json: empty list", HttpResponse::Ok("{\"servers\": []}"), "", {}},
    {"json: object without servers", HttpResponse::Ok("{\"rooms\": []}"), "Server list not found", {}},
    {"json: servers not an array", HttpResponse::Ok("{\"servers\": {\"a\": 1}}"), "Server list not found", {}},
    {"json: scalar root", HttpResponse::Ok("42\n"), "Server list not found", {}},
    {"json: syntax error", HttpResponse::Ok("{\"servers\": [}"), "Syntax error", {}},
    {"json: cut off", HttpResponse::Ok("{\"servers\": [{\"host\": \"a\""), "Unexpected EOF", {}},
    {"empty body", HttpResponse::Ok(""), "Unexpected EOF", {}},
    {"white space only", HttpResponse::Ok(" \r\n\t \n"), "Unexpected EOF", {}},
    {"404", HttpResponse::Status(404, "Not Found"), "HTTP/1.0 404 Not Found", {}},
    {"no reply",
     [] {
       // The connection closes without a single reply byte, which must be told apart from a reply
       // with an empty body.
       HttpResponse r;
       r.no_reply = true;
       return r;
     }(),
     "connection closed",
     {}},
    {"redirect", HttpResponse::Redirect(302, "REDIRECT"), "", {entry("moved.example", 2049)}},
    {"redirect without a location",
     [] {
       // Another header is present, so the missing location is noticed among real headers and not
       // just in an empty list.
       HttpResponse r = HttpResponse::Status(301, "Moved Permanently");
       r.headers.push_back("Server: test");
       return r;
     }(),
     "redirect without location",
     {}},
    {"oversized body", HttpResponse::Ok(serverLines(ServerListFetcher::kMaxBodyBytes + 1)),
     ServerListFetcher::kErrorTooLarge, {}},
    {"oversized declared length", withLength(HttpResponse::Ok("SERVER \"a\"\n"), ServerListFetcher::kMaxBodyBytes + 1),
     ServerListFetcher::kErrorTooLarge, {}},
    {"stall past the deadline",
     [] {
       // The reply would come after 5000 ms, far beyond this row's limit of 300 ms, so the
       // deadline has to end the download.
       HttpResponse r = HttpResponse::Ok("SERVER \"late.example\"\n");
       r.delay_ms = 5000;
       return r;
     }(),
     ServerListFetcher::kErrorTimedOut,
     {},
     300},
    {"keep-alive server that never closes",
     [] {
       // The declared 22 bytes are exactly the body, yet the expected result is a timeout: a
       // complete body does not end the download while the server holds the connection open.
       HttpResponse r = withLength(HttpResponse::Ok("SERVER \"kept.example\"\n"), 22);
       r.hold_open_ms = 5000;
       return r;
     }(),
     ServerListFetcher::kErrorTimedOut,
     {},
     300},
    {"body shorter than its length", withLength(HttpResponse::Ok("SERVER \"short.example\"\n"), 100),
     ServerListFetcher::kErrorIncomplete, {}},
    {"bytes past the declared length are not read",
     withLength(HttpResponse::Ok("SERVER \"exact.example\"\nSERVER \"extra.example\"\n"), 23),
     "",
     {entry("exact.example", 2049)}},
  };

  {
    // Long fields are cut; a list of names stops at a whole name.
    std::string names, kept;
    for (int i = 0; i < 600; i++)
    {
      char n[8];
      snprintf(n, sizeof(n), "n%03d", i);
      names += std::string(i ? "," : "") + n;
      // Each name has 4 bytes and each separator 2, so 341 names take 341 * 4 + 340 * 2 = 2044
      // bytes; one more would make 2050. The input joins with a bare comma, the result with a
      // comma and a space.
      if (i < 341) kept += std::string(i ? ", " : "") + n;
    }
    // The user count stays 600 although only 341 names are kept: cutting the list must not change
    // the number shown.
    cases.push_back({"text: long list of names",
                     HttpResponse::Ok("SERVER \"long.example\" \"\" \"600/999:" + names + "\"\n"),
                     "",
                     {entry("long.example", 2049, 600, 999, kept)}});
    // An overlong name or topic is cut and the entry stays, unlike an overlong host in the text
    // form, which drops its entry.
    cases.push_back({"json: long name and topic",
                     HttpResponse::Ok("[{\"name\":\"" + bigName + "\",\"host\":\"j.example\",\"topic\":\"" +
                                      std::string(1100, 't') + "\"}]"),
                     "",
                     {jsonEntry(std::string(ServerListFetcher::kMaxNameBytes, 'n'), "j.example", 2049, 0,
                                std::string(ServerListFetcher::kMaxTopicBytes, 't'))}});
  }

  // Started after the table is built, so rows that need the server's address carry a marker that
  // is filled in below.
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/moved", HttpResponse::Ok("SERVER \"moved.example\"\n"));
  for (size_t i = 0; i < cases.size(); i++)
  {
    Case& c = cases[i];
    // Taken by reference so that the marker is replaced in the stored response before it is handed
    // to the route.
    for (std::string& h : c.response.headers)
      if (h == "Location: REDIRECT") h = "Location: " + server.url("/moved");
    server.route("/case" + std::to_string(i), c.response);
  }

  for (size_t i = 0; i < cases.size(); i++)
  {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new fetcher for each row keeps one row's timeout and dropped count out of the next. The
    // empty first argument leaves it without a default address.
    ServerListFetcher f("", c.timeoutMs);
    f.start(server.url("/case" + std::to_string(i)));
    const auto r = runToEnd(f);
    ASSERT_TRUE(r.has_value());
    // Compared on success too, where an empty error is expected; an empty list alone would not
    // tell an empty room list from a failure.
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->servers, c.servers);
    EXPECT_EQ(f.droppedEntries(), c.dropped);
    EXPECT_FALSE(f.isRunning());
    // A result is handed over once; stepping an idle fetcher gives nothing.
    EXPECT_FALSE(f.step().has_value());
  }
}

TEST(ServerList, MegabyteOfServerLinesIsReadWithBoundedEntries)
{
  // The 256 bytes of slack are more than one generated line, so the overshoot of serverLines()
  // cannot push the body over the limit.
  const std::string body = serverLines(ServerListFetcher::kMaxBodyBytes - 256); // just within the limit
  // One line is one entry, so this is the number of entries offered.
  const size_t lines = (size_t)std::count(body.begin(), body.end(), '\n');
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/big", HttpResponse::Ok(body));
  ServerListFetcher f("");
  f.start(server.url("/big"));
  // Allows more time than the default 15 s of the helper, for the size of the body.
  const auto r = runToEnd(f, 60000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "");
  // Asserted, not just expected, because back() on an empty list is undefined.
  ASSERT_EQ(r->servers.size(), ServerListFetcher::kMaxEntries);
  // Hosts are numbered from 0, so this name in last place shows that the earliest entries are kept
  // and the later ones dropped.
  EXPECT_EQ(r->servers.back().host, "host" + std::to_string(ServerListFetcher::kMaxEntries - 1) + ".example");
  EXPECT_EQ(f.droppedEntries(), lines - ServerListFetcher::kMaxEntries);

  // The same straight through the parser, with one huge unterminated field.
  const std::string open = "SERVER \"" + std::string(1u << 20, 'x');
  // The quote is never closed in 1048576 bytes, so there is no complete field and no entry may
  // come out. Calling the parser directly leaves the download out of it.
  EXPECT_TRUE(ServerListFetcher::parse(open.data(), open.size()).servers.empty());
}

TEST(ServerList, RequestCarriesItsHeadersOncePerRequest)
{
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/list", HttpResponse::Ok("SERVER \"a.example\"\n"));
  ServerListFetcher f("");
  // The same fetcher is used twice on purpose: headers that piled up between requests would appear
  // doubled in the second one.
  for (int i = 0; i < 2; i++)
  {
    f.start(server.url("/list"));
    const auto r = runToEnd(f);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error, "");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests)
  {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/list");
    EXPECT_EQ(req.version, "HTTP/1.0");
    int agents = 0, accepts = 0;
    for (const std::string& line : req.header_lines)
    {
      // A comparison adds 1 when it matches, so the totals catch a repeated header as well as a
      // missing one.
      agents += line == "User-Agent: Sorvane";
      accepts += line == "Accept: text/plain, application/json";
    }
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(accepts, 1);
  }
}

TEST(ServerList, SecondRequestWhileTheFirstIsSlowGivesOneResult)
{
  HttpServer server;
  ASSERT_TRUE(server.ok());
  HttpResponse slow = HttpResponse::Ok("SERVER \"first.example\"\n");
  // Long enough for the second start to come first, short enough for the late reply to fall inside
  // the 1500 ms watched below.
  slow.delay_ms = 400;
  server.route("/slow", slow);
  server.route("/fast", HttpResponse::Ok("SERVER \"second.example\"\n"));

  ServerListFetcher f("");
  f.start(server.url("/slow"));
  // Waits until the server has read the first request, so the second start replaces a download
  // that is really under way.
  ASSERT_TRUE(stepUntilRequested(f, server, 1));
  f.start(server.url("/fast"));
  std::vector<ServerListResult> results;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Runs the full time instead of stopping at the first result, since a second, stale result could
  // only turn up later.
  while (std::chrono::steady_clock::now() < until)
  {
    if (auto r = f.step()) results.push_back(std::move(*r));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "");
  EXPECT_EQ(results[0].servers, std::vector<ServerListEntry>{entry("second.example", 2049)});
}

TEST(ServerList, EveryEndWithoutAListStillGivesAnErrorResult)
{
  // No address at all: the browser is told, rather than left waiting.
  ServerListFetcher none("");
  none.start("");
  // A start without an address still counts as running; the error comes out of the next step, the
  // way any other result does.
  EXPECT_TRUE(none.isRunning());
  auto r = none.step();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, ServerListFetcher::kErrorNoAddress);
  EXPECT_FALSE(none.isRunning());

  // The default address stands in for an empty one (never contacted here).
  EXPECT_EQ(ServerListFetcher().resolveUrl(""), sorvane::kPublicServerListUrl);
  // A given address is used unchanged.
  EXPECT_EQ(ServerListFetcher().resolveUrl("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");

  // An address the client cannot use.
  ServerListFetcher bad("");
  // Has a port but no host.
  bad.start("http://:80/");
  r = runToEnd(bad);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "invalid URL");

  // A session thread that leaves while a download runs reports it cut short.
  HttpServer server;
  ASSERT_TRUE(server.ok());
  HttpResponse slow = HttpResponse::Ok("SERVER \"a.example\"\n");
  // Keeps the reply away long enough that the download is still open when it is cut.
  slow.delay_ms = 5000;
  server.route("/slow", slow);
  ServerListFetcher f("");
  // Nothing runs yet, so there is nothing to report.
  EXPECT_FALSE(f.cutShort().has_value());
  f.start(server.url("/slow"));
  ASSERT_TRUE(stepUntilRequested(f, server, 1));
  // Returns the error result directly, without a further step and without waiting for the server.
  r = f.cutShort();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, ServerListFetcher::kErrorCutShort);
  EXPECT_TRUE(r->servers.empty());
  EXPECT_FALSE(f.isRunning());
  // After the cut neither call may give a second result, which keeps to one result for each
  // request.
  EXPECT_FALSE(f.step().has_value());
  EXPECT_FALSE(f.cutShort().has_value());
}

} // namespace
