// The geolocation service against our loopback HTTP server: the request it
// sends, every way an answer can succeed or fail (with what is stored, how
// the result counter moves and which requests the server saw), addresses,
// the bounds on what it keeps, its pacing, and the locale seed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "plugin/geo_ip_service.h"
#include "plugin/processor.h"
#include "support/juce_test_env.h"
#include "support/geo_test_util.h"

using sorvane::GeoInfo;
using sorvane::GeoIpService;
using sorvane_test::geoAnswer;
using sorvane_test::geoOptions;
using sorvane_test::geoTarget;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;
using sorvane_test::JumpClock;
using sorvane_test::waitUntil;

namespace
{
// juce::String's plain constructor is meant for ASCII, so the Chinese and Japanese names have to
// go through fromUTF8.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

const std::string kUs = geoAnswer("US", "美国", "Mountain View", "37.4", "-122.1");

// Pads with spaces, which JSON ignores after the value, so only the size of the body changes. The
// size must not be smaller than the body, or the subtraction wraps around.
std::string padded(const std::string& body, size_t size) { return body + std::string(size - body.size(), ' '); }

// The declared length is independent of the real one, so rows can announce more or fewer bytes
// than they send.
HttpResponse withLength(std::string body, size_t declared)
{
  return HttpResponse::Ok(std::move(body), {"Content-Length: " + std::to_string(declared)});
}

// One answer and what must come of it. The rows fill the members by position, so a new member
// belongs at the end with a default. The defaults describe a refused answer: nothing stored, no
// further requests.
struct AnswerRow
{
  const char* what;
  // Takes the running server because redirect rows need its address and port, which are known only
  // once it exists.
  std::function<HttpResponse(const HttpServer&)> answer; // for 8.8.8.8
  bool stored = false;
  // Read only when stored is true; a refused row is compared with a default GeoInfo instead.
  GeoInfo expected{};
  // Rows that must run into the deadline lower this to 400 so that they end soon; the others leave
  // ample time.
  int deadlineMs = 4000;
  std::vector<std::string> extraTargets{}; // requests after the first one (redirects)
  // Called before the service is built, so the extra routes are in place when the first request
  // arrives.
  std::function<void(HttpServer&)> moreRoutes{};
};

GeoInfo info(const char* code, const char* country, const char* city, double lat, double lon)
{
  return {true, code, u8(country), u8(city), lat, lon};
}

std::vector<AnswerRow> answerRows()
{
  // The inner lambda holds its own copy of the body, since it is called long after this function
  // has returned.
  const auto ok = [](std::string body) { return [body](const HttpServer&) { return HttpResponse::Ok(body); }; };
  // Takes the coordinates as text, so a row can pass NaN, 1e999 or a quoted string as well as a
  // number.
  const auto coords = [](const char* lat, const char* lon) { return geoAnswer("US", "美国", "", lat, lon); };
  // Used by the redirect loop, where the server keeps sending the client back to the same target.
  // The row lists it five more times, so the client must give up after six requests in all.
  const std::string target = geoTarget("8.8.8.8");
  // The size rows sit on both sides of the limit: a body of exactly kMaxBodyBytes is stored and
  // one byte more is refused, whether that byte is sent or only declared. The coordinate rows do
  // the same for range, with -90 and 180 accepted and 91 and -180.5 refused.
  std::vector<AnswerRow> rows = {
    {"success", ok(kUs), true, info("US", "美国", "Mountain View", 37.4, -122.1)},
    {"empty country: the name table's", ok(geoAnswer("jp", "", "", "35.7", "139.7")), true,
     info("JP", "日本", "", 35.7, 139.7)},
    {"status fail", ok(geoAnswer("US", "美国", "", "1", "1", "fail"))},
    {"no status", ok("{\"countryCode\":\"US\",\"lat\":1,\"lon\":1}")},
    {"500", [](const HttpServer&) { return HttpResponse::Status(500, "Internal Server Error"); }},
    {"404", [](const HttpServer&) { return HttpResponse::Status(404, "Not Found"); }},
    {"429", [](const HttpServer&) { return HttpResponse::Status(429, "Too Many Requests"); }},
    {"no reply",
     [](const HttpServer&) {
       HttpResponse r;
       r.no_reply = true;
       return r;
     }},
    {"empty body", ok("")},
    {"64 KiB exactly", ok(padded(kUs, GeoIpService::kMaxBodyBytes)), true,
     info("US", "美国", "Mountain View", 37.4, -122.1)},
    {"64 KiB + 1", ok(padded(kUs, GeoIpService::kMaxBodyBytes + 1))},
    {"declared 64 KiB + 1", [](const HttpServer&) { return withLength(kUs, GeoIpService::kMaxBodyBytes + 1); }},
    {"short length: bytes past it ignored",
     [](const HttpServer&) { return withLength(kUs + std::string(100000, 'x'), kUs.size()); }, true,
     info("US", "美国", "Mountain View", 37.4, -122.1)},
    {"long length: closed before its end", [](const HttpServer&) { return withLength(kUs, kUs.size() + 10); }},
    {"keep-alive: the length ends it",
     [](const HttpServer&) {
       // The connection stays open for 30 s, far beyond the 4 s deadline. The row can succeed only
       // if the client stops at the declared length and does not wait for the close.
       HttpResponse r = withLength(kUs, kUs.size());
       r.hold_open_ms = 30000;
       return r;
     },
     true, info("US", "美国", "Mountain View", 37.4, -122.1)},
    {"keep-alive without a length: deadline",
     [](const HttpServer&) {
       // With no declared length only the close marks the end of the body. The answer therefore
       // counts as incomplete, and is refused, although all its JSON may have arrived.
       HttpResponse r = HttpResponse::Ok(kUs);
       r.hold_open_ms = 30000;
       return r;
     },
     false, {}, 400},
    {"stall before the answer: deadline",
     [](const HttpServer&) {
       HttpResponse r = HttpResponse::Ok(kUs);
       r.delay_ms = 30000;
       return r;
     },
     false, {}, 400},
    {"stall inside the body: deadline",
     [](const HttpServer&) {
       // The 30 s pause between the pieces outlasts the 400 ms deadline, so a partly received
       // answer must be dropped.
       HttpResponse r = HttpResponse::Ok(kUs);
       r.cuts = {60};
       r.segment_delay_ms = 30000;
       return r;
     },
     false, {}, 400},
    {"redirect", [](const HttpServer& s) { return HttpResponse::Redirect(302, s.url("/elsewhere")); }, true,
     info("US", "美国", "Mountain View", 37.4, -122.1), 4000, {"/elsewhere"},
     [](HttpServer& s) { s.route("/elsewhere", HttpResponse::Ok(kUs)); }},
    {"redirect loop", [target](const HttpServer& s) { return HttpResponse::Redirect(301, s.url(target)); }, false, {},
     4000, std::vector<std::string>(5, target)},
    {"redirect to https", [](const HttpServer& s) {
       // Points at the same server, so a client that went on in plain HTTP would show up there as
       // a request for /x. The row expects no such request.
       return HttpResponse::Redirect(302, "https://127.0.0.1:" + std::to_string(s.port()) + "/x");
     }},
    {"not JSON", ok("<html>rate limited</html>")},
    {"an array", ok("[\"success\",\"US\"]")},
    {"100 000 brackets", ok(std::string(100000, '['))},
    {"lat NaN", ok(coords("NaN", "1"))},
    {"lat 1e999", ok(coords("1e999", "1"))},
    {"lat \"abc\"", ok(coords("\"abc\"", "1"))},
    {"lat 91", ok(coords("91", "1"))},
    {"lon -180.5", ok(coords("1", "-180.5"))},
    {"lat 1,5 (decimal comma)", ok(coords("\"1,5\"", "1"))},
    {"edges -90 and 180", ok(coords("-90", "180")), true, info("US", "美国", "", -90, 180)},
    {"missing coordinates read 0", ok("{\"status\":\"success\",\"countryCode\":\"US\",\"country\":\"美国\"}"), true,
     info("US", "美国", "", 0, 0)},
    {"code \"\"", ok(geoAnswer("", "美国", "", "1", "1"))},
    {"code usa", ok(geoAnswer("usa", "美国", "", "1", "1"))},
    {"code u1", ok(geoAnswer("u1", "美国", "", "1", "1"))},
    {"1 MB city", ok(geoAnswer("US", "美国", std::string(1 << 20, 'a'), "1", "1"))},
    {"long city cut at 64 bytes", ok(geoAnswer("US", "美国", std::string(1000, 'a'), "1", "1")), true,
     info("US", "美国", std::string(64, 'a').c_str(), 1, 1)},
    {"bad UTF-8 and controls made safe", ok(geoAnswer("US", "Ber\xfflin", "a\\u0007b\\u202ec", "1", "1")), true,
     info("US", "Ber\xef\xbf\xbdlin", "a b c", 1, 1)},
  };
  return rows;
}

// Compares each field on its own, so a failure names the one that differs. A default GeoInfo as
// the wanted value checks that nothing at all was stored.
void expectInfo(const GeoInfo& got, const GeoInfo& want, const char* what)
{
  EXPECT_EQ(got.valid, want.valid) << what;
  EXPECT_EQ(got.countryCode, want.countryCode) << what;
  EXPECT_EQ(got.country, want.country) << what;
  EXPECT_EQ(got.city, want.city) << what;
  EXPECT_DOUBLE_EQ(got.lat, want.lat) << what;
  EXPECT_DOUBLE_EQ(got.lon, want.lon) << what;
}

// Keeps the order of the server's record; the tests compare whole lists, so an extra, missing or
// reordered request fails them.
std::vector<std::string> targets(const HttpServer& server)
{
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target);
  return out;
}
} // namespace

TEST(GeoIpService, RequestLineAndHeaders)
{
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.set_default(HttpResponse::Ok(kUs));
  JumpClock clock;
  // Declared after the server and the clock, so it is destroyed first and its worker is gone
  // before the things it uses.
  GeoIpService geo(geoOptions(server, &clock));
  geo.requestIpGeo("8.8.8.8");
  geo.requestSelfGeo();
  // The own lookup moves the counter just as an address does, so two requests make 2.
  ASSERT_TRUE(waitUntil([&] { return geo.resultCounter.load() == 2; }));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/json/8.8.8.8?fields=status,countryCode,country,city,lat,lon&lang=zh-CN");
  // The own lookup uses the same path with the address left empty.
  EXPECT_EQ(requests[1].target, "/json/?fields=status,countryCode,country,city,lat,lon&lang=zh-CN");
  for (const auto& r : requests)
  {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.0");
    // Counted rather than looked up, because a header sent twice would still be found by name.
    // Each comparison adds 0 or 1.
    int agents = 0, accepts = 0;
    for (const auto& line : r.header_lines)
    {
      agents += line.rfind("User-Agent:", 0) == 0;
      accepts += line.rfind("Accept:", 0) == 0;
    }
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(accepts, 1);
    EXPECT_EQ(r.header("User-Agent"), "Sorvane");
    EXPECT_EQ(r.header("Accept"), "application/json");
    // The Host header carries the name without the port, although the server listens on a port of
    // its own.
    EXPECT_EQ(r.header("Host"), "127.0.0.1");
  }
  expectInfo(geo.getGeoForIp("8.8.8.8"), info("US", "美国", "Mountain View", 37.4, -122.1), "address");
  expectInfo(geo.getSelfGeo(), info("US", "美国", "Mountain View", 37.4, -122.1), "own");
}

namespace
{
// Each row: one lookup of 8.8.8.8 with the row's answer, then two sentinel
// lookups (9.9.9.9 before and 1.1.1.1 after asking for 8.8.8.8 again) whose
// arrival proves the row's lookup has ended and that it was not retried.
void runAnswerRow(const AnswerRow& row)
{
  // Runs on a thread of AnswersTable, so a failing ASSERT leaves only this row and the others go
  // on. Nothing but the constant row is shared with them.
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route(geoTarget("8.8.8.8"), row.answer(server));
  server.route(geoTarget("9.9.9.9"), HttpResponse::Ok(geoAnswer("CH", "瑞士", "", "47", "8")));
  server.route(geoTarget("1.1.1.1"), HttpResponse::Ok(geoAnswer("AU", "", "", "-33.9", "151.2")));
  if (row.moreRoutes) row.moreRoutes(server);
  JumpClock clock;
  GeoIpService geo(geoOptions(server, &clock, row.deadlineMs));

  geo.requestIpGeo("8.8.8.8");
  geo.requestIpGeo("9.9.9.9");
  // The counter moves just after a record is stored: wait for both.
  const int64_t counted = row.stored ? 2 : 1;
  ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("9.9.9.9").valid && geo.resultCounter.load() >= counted; }))
    << row.what;
  const int64_t afterRow = geo.resultCounter.load(std::memory_order_acquire);
  // The wait above accepts any count from the expected one upwards; this check catches a refused
  // answer that moved the counter.
  EXPECT_EQ(afterRow, row.stored ? 2 : 1) << row.what;
  expectInfo(geo.getGeoForIp("8.8.8.8"), row.stored ? row.expected : GeoInfo{}, row.what);

  geo.requestIpGeo("8.8.8.8"); // asked once in the service's life, whatever came of it
  geo.requestIpGeo("1.1.1.1");
  ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("1.1.1.1").valid && geo.resultCounter.load() > afterRow; }))
    << row.what;
  EXPECT_EQ(geo.resultCounter.load(), afterRow + 1) << row.what;

  std::vector<std::string> want = {geoTarget("8.8.8.8")};
  want.insert(want.end(), row.extraTargets.begin(), row.extraTargets.end());
  want.push_back(geoTarget("9.9.9.9"));
  want.push_back(geoTarget("1.1.1.1"));
  EXPECT_EQ(targets(server), want) << row.what;
}
} // namespace

// Rows run side by side (each has its own server and service): a lookup
// polls its client every 20 ms, so one after the other they take seconds.
TEST(GeoIpService, AnswersTable)
{
  const auto rows = answerRows();
  constexpr size_t kBatch = 8;
  for (size_t first = 0; first < rows.size(); first += kBatch)
  {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop moves on while the threads run. The upper
    // bound trims the last batch when fewer than eight rows remain.
    for (size_t i = first; i < std::min(rows.size(), first + kBatch); ++i)
      threads.emplace_back([&rows, i] { runAnswerRow(rows[i]); });
    // Joined before the next batch starts, which keeps at most eight servers alive and lets the
    // vector be destroyed.
    for (auto& t : threads) t.join();
  }
}

// The own answer passes the same checks; a refused one leaves the seed.
TEST(GeoIpService, OwnAnswerReplacesTheSeedOnlyWhenSound)
{
  // The two passes differ only in the latitude, 91 or 35.7, so that check alone decides whether
  // the seed survives.
  for (const bool sound : {false, true})
  {
    HttpServer server;
    server.route(geoTarget(""), HttpResponse::Ok(geoAnswer("JP", "", "東京", sound ? "35.7" : "91", "139.7")));
    server.route(geoTarget("9.9.9.9"), HttpResponse::Ok(geoAnswer("CH", "瑞士", "", "47", "8")));
    JumpClock clock;
    GeoIpService geo(geoOptions(server, &clock));
    // Taken before any request, so it is the value that a refused answer has to leave in place.
    const GeoInfo seed = geo.getSelfGeo();
    geo.requestSelfGeo();
    // Asked twice on purpose: the list of targets below allows one own request only.
    geo.requestSelfGeo();
    // Serves as the sentinel: once its record is there, the own lookup before it has ended, even
    // when that one stored nothing to wait for.
    geo.requestIpGeo("9.9.9.9");
    ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("9.9.9.9").valid; }));
    expectInfo(geo.getSelfGeo(), sound ? info("JP", "日本", "東京", 35.7, 139.7) : seed, sound ? "sound" : "lat 91");
    EXPECT_EQ(targets(server), (std::vector<std::string>{geoTarget(""), geoTarget("9.9.9.9")}));
  }
}

TEST(GeoIpService, HostNamesGoThroughTheGivenResolver)
{
  HttpServer server;
  server.route(geoTarget("8.8.8.8"), HttpResponse::Ok(kUs));
  JumpClock clock;
  auto options = geoOptions(server, &clock);
  // Ends in a slash, while the test of the hanging lookup leaves it out; both forms must lead to
  // the expected target.
  options.baseUrl = "http://geo.test:" + std::to_string(server.port()) + "/";
  // Static because the callbacks are plain function pointers, so their lambdas cannot capture a
  // local. It is set back to 0 for runs that repeat the test.
  static std::atomic<int> asked{0};
  asked = 0;
  options.resolver = JNL_AsyncDNSLookup{
    [](void*, const char* host) -> unsigned int {
      ++asked;
      // The address is returned in network byte order. A name other than geo.test gets 0xffffffff,
      // which is no usable server, so the lookup succeeds only if the right name was passed.
      return std::string(host) == "geo.test" ? htonl(INADDR_LOOPBACK) : 0xffffffffu;
    },
    [](void*, unsigned int, char* host, int size) {
      if (size > 0) host[0] = 0;
    },
    nullptr};
  GeoIpService geo(std::move(options));
  geo.requestIpGeo("8.8.8.8");
  ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("8.8.8.8").valid; }));
  // At least one, since the number of times a name is resolved is not part of the rule.
  EXPECT_GE(asked.load(), 1);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "geo.test");
}

namespace
{
// A resolver whose first lookup hangs until released; no context, so no
// resolver waits for it.
struct FirstLookupHangs
{
  // All state is static because the resolver is given as plain function pointers with a null
  // context. The mutex guards released; the two counters are atomic and are read without it.
  static inline std::mutex mutex;
  static inline std::condition_variable cv;
  static inline bool released = false;
  static inline std::atomic<int> calls{0}, returned{0};
  static unsigned int forward(void*, const char*)
  {
    // The old value is compared, so exactly one caller sees 0 and waits, however many threads
    // arrive.
    if (calls++ == 0)
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition is checked before sleeping and after each wake-up, so neither an early
      // release nor a spurious wake-up goes wrong.
      cv.wait(lock, [] { return released; });
    }
    ++returned;
    return htonl(INADDR_LOOPBACK);
  }
  static void reverse(void*, unsigned int, char* host, int size)
  {
    if (size > 0) host[0] = 0;
  }
};
} // namespace

// The deadline spans the name lookup: a resolver that hangs on the first
// lookup fails that lookup in time, and the next one goes ahead.
TEST(GeoIpService, DeadlineCoversAHangingNameLookup)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(kUs));
  JumpClock clock;
  // The 300 ms deadline is the only thing that can end the first lookup, since the resolver is
  // released only after the service is gone.
  auto options = geoOptions(server, &clock, 300);
  options.baseUrl = "http://geo.test:" + std::to_string(server.port());
  options.resolver = JNL_AsyncDNSLookup{FirstLookupHangs::forward, FirstLookupHangs::reverse, nullptr};
  {
    // The scope ends while the first name lookup still hangs, so destroying the service must not
    // wait for it either.
    GeoIpService geo(std::move(options));
    geo.requestIpGeo("8.8.8.8");
    geo.requestIpGeo("9.9.9.9");
    ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("9.9.9.9").valid; }));
    EXPECT_FALSE(geo.getGeoForIp("8.8.8.8").valid);
    // The first address never reached the server, because its name was not resolved in time.
    EXPECT_EQ(targets(server), (std::vector<std::string>{geoTarget("9.9.9.9")}));
  }
  {
    // The flag is set under the mutex, so the waiting thread cannot miss the change between its
    // check and its sleep.
    const std::lock_guard<std::mutex> lock(FirstLookupHangs::mutex);
    FirstLookupHangs::released = true;
  }
  FirstLookupHangs::cv.notify_all();
  // Lets the hanging call leave the resolver before the test ends.
  ASSERT_TRUE(waitUntil([] { return FirstLookupHangs::returned.load() == FirstLookupHangs::calls.load(); }));
}

TEST(GeoIpAddresses, PublicAddressesInCanonicalForm)
{
  const std::string forty(40, '1');
  const struct
  {
    std::string text, canonical;
  } cases[] = {
    {"8.8.8.8", "8.8.8.8"},          {"172.15.0.1", "172.15.0.1"},       {"172.32.0.1", "172.32.0.1"},
    {"169.253.1.1", "169.253.1.1"},  {"100.64.0.1", "100.64.0.1"},       {"224.0.0.1", "224.0.0.1"},
    {"255.255.255.255", "255.255.255.255"}, {"08.8.8.8", "8.8.8.8"},     {"008.008.008.008", "8.8.8.8"},
    {"0.1.2.3", ""},                 {"10.1.2.3", ""},                   {"127.0.0.1", ""},
    {"169.254.1.1", ""},             {"172.16.0.1", ""},                 {"172.31.255.255", ""},
    {"192.168.0.1", ""},             {"256.1.1.1", ""},                  {"1.2.3", ""},
    {"1..2.3", ""},                  {"1.2.3.4.5", ""},                  {" 8.8.8.8", ""},
    {"8.8.8.8 ", ""},                {"0008.8.8.8", ""},                 {forty + ".8.8.8", ""},
    {"8.8.8." + forty, ""},          {"99999999999999999999.1.1.1", ""}, {"+8.8.8.8", ""},
    {"8.8.8.-1", ""},                {"", ""},                           {"8.8.8.8.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GeoIpService::canonicalPublicIpv4(c.text), c.canonical) << c.text;
}

TEST(GeoIpAddresses, FromUserNames)
{
  const struct
  {
    const char* name;
    const char* address;
  } cases[] = {
    {"alice@203.0.113.x", "203.0.113.1"}, {"alice@203.0.113.XX", "203.0.113.1"},
    {"alice@ 8.8.8.8 ", "8.8.8.8"},       {"alice@192.168.1.x", ""},
    {"alice@localhost", ""},              {"a@b@9.9.9.x", "9.9.9.1"},
    {"a@9.9.9.9@host", ""},               {"alice", ""},
    {"alice@", ""},                       {"alice@08.8.8.8", "8.8.8.8"},
    {"alice@8.8.8.0008", ""},             {"alice@8.8.8.X", "8.8.8.1"},
    // Ill-formed UTF-8 before the "@" (raw server bytes) changes nothing.
    {"\xff\xfe\x80@8.8.8.8", "8.8.8.8"},    {"\xc3@\xa9.8.8.8", ""},
    {"\xe4\xb8@9.9.9.x\t", "9.9.9.1"},
  };
  for (const auto& c : cases)
  {
    // The length is given explicitly, so the raw bytes go in as they are, ill-formed ones
    // included.
    const juce::String name = juce::String::fromUTF8(c.name, (int)std::strlen(c.name));
    EXPECT_EQ(GeoIpService::extractIpFromUserName(name), juce::String(c.address)) << c.name;
  }
}

// "08.8.8.8" and "8.8.8.8" are one address: one key, one request, one record.
TEST(GeoIpService, LeadingZerosAreOneAddress)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(kUs));
  JumpClock clock;
  GeoIpService geo(geoOptions(server, &clock));
  geo.requestIpGeo("08.8.8.8");
  geo.requestIpGeo("8.8.8.8");
  geo.requestIpGeo("008.8.8.008");
  // Asked last, so its record shows that any request for the other three spellings would already
  // have reached the server.
  geo.requestIpGeo("9.9.9.9");
  ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("9.9.9.9").valid; }));
  EXPECT_EQ(targets(server), (std::vector<std::string>{geoTarget("8.8.8.8"), geoTarget("9.9.9.9")}));
  // Reading uses the canonical form too, so a spelling finds the record whether or not it was the
  // one requested.
  EXPECT_TRUE(geo.getGeoForIp("08.8.8.8").valid);
  EXPECT_TRUE(geo.getGeoForIp("8.8.8.008").valid);
  EXPECT_FALSE(geo.getGeoForIp("10.0.0.1").valid);
  EXPECT_FALSE(geo.getGeoForIp("").valid);
}

// Distinct addresses stop at 1024: later ones are refused and counted;
// none of the known ones is evicted (asking again is no refusal).
TEST(GeoIpService, AtMost1024AddressesInItsLife)
{
  GeoIpService::Options options;
  options.baseUrl = "http://127.0.0.1:9"; // nothing listens: each lookup fails at once
  // Fixes the seed's region, so the test does not depend on the environment it runs in.
  options.region = "DE";
  JumpClock clock;
  clock.attach(options);
  GeoIpService geo(std::move(options));
  auto address = [](int i) { return juce::String(11 + i / 65536) + "." + juce::String(i / 256 % 256) + "." +
                                    juce::String(i % 256) + ".1"; };
  for (int i = 0; i < 1024; ++i) geo.requestIpGeo(address(i));
  // Read without waiting: refusal is decided inside requestIpGeo, not later by the worker.
  EXPECT_EQ(geo.refusedAddresses(), 0u);
  geo.requestIpGeo(address(1024));
  EXPECT_EQ(geo.refusedAddresses(), 1u);
  for (int i = 0; i < 1024; i += 97) geo.requestIpGeo(address(i));
  // Already refused once and counted again, so the figure is of refused requests, not of distinct
  // addresses. With the next line the total is 1 + 1 + 1 = 3.
  geo.requestIpGeo(address(1024));
  geo.requestIpGeo(address(2000));
  EXPECT_EQ(geo.refusedAddresses(), 3u);
  geo.requestSelfGeo(); // the own lookup is not one of them
  EXPECT_EQ(geo.refusedAddresses(), 3u);
}

// A burst of 50 new addresses: every request starts at least 150 ms (on the
// pacing clock) after the one before, and no minute holds more than 40.
TEST(GeoIpService, BurstIsSpacedAndCappedPerMinute)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(kUs));
  JumpClock clock;
  // The server stamps arrivals with the pacing clock, so the differences below are in its time and
  // the test need not last a real minute.
  server.set_clock([&clock] { return clock.read(); });
  GeoIpService geo(geoOptions(server, &clock));
  for (int i = 1; i <= 50; ++i) geo.requestIpGeo("8.8.8." + juce::String(i));
  ASSERT_TRUE(waitUntil([&] { return geo.resultCounter.load() == 50; }, 30000));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 50u);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_GE(requests[i].received_ms - requests[i - 1].received_ms, GeoIpService::kMinLookupSpacingMs) << i;
  // Compares each request with the one 40 places earlier, which makes the minute a sliding one:
  // the 41st must come at least 60000 ms after the first. The upper bound that follows is 60000 +
  // 1500 + 2000 = 63500 ms, the last part being slack.
  for (size_t i = GeoIpService::kMaxLookupsPerMinute; i < requests.size(); ++i)
    EXPECT_GE(requests[i].received_ms - requests[i - GeoIpService::kMaxLookupsPerMinute].received_ms, 60000) << i;
  // Held no longer than the two rules ask.
  EXPECT_LE(requests.back().received_ms - requests.front().received_ms, 60000 + 10 * 150 + 2000);
}

// On the real clock: new addresses that arrive while the worker pauses wake
// it, but do not cut the pause short.
TEST(GeoIpService, WakeUpsDoNotShortenTheSpacing)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(kUs));
  GeoIpService geo(geoOptions(server));
  geo.requestIpGeo("8.8.8.1");
  // Once the first result is in, the worker has to pause, and the next addresses arrive during
  // that pause.
  ASSERT_TRUE(waitUntil([&] { return geo.resultCounter.load() == 1; }));
  // The three addresses come about 10 ms apart, all well within one pause. A worker that treated a
  // wake-up as the end of its pause would send the second request too early.
  for (int i = 2; i <= 4; ++i)
  {
    geo.requestIpGeo("8.8.8." + juce::String(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waitUntil([&] { return geo.resultCounter.load() == 4; }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Stamps are whole milliseconds of the same steady clock.
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_GE(requests[i].received_ms - requests[i - 1].received_ms, GeoIpService::kMinLookupSpacingMs - 1) << i;
}

TEST(GeoIpLocale, RegionFromTheEnvironment)
{
  const struct
  {
    // A null pointer stands for an unset variable. The first one that is neither null nor empty
    // decides, in the order LC_ALL, LC_IDENTIFICATION, LANG. The region is the part after the
    // underscore, up to a dot or an "@"; a name without an underscore gives an empty region.
    const char *lcAll, *lcIdentification, *lang, *region;
  } cases[] = {
    {"de_DE.UTF-8", nullptr, nullptr, "DE"}, {"it_IT", nullptr, nullptr, "IT"},
    {"C", nullptr, nullptr, ""},             {"POSIX", nullptr, nullptr, ""},
    {"C.UTF-8", nullptr, nullptr, ""},       {"", "", "", ""},
    {nullptr, nullptr, nullptr, ""},         {"", nullptr, "fr_FR.UTF-8", "FR"},
    {"", "ja_JP.UTF-8", "fr_FR", "JP"},      {"en_US", "ja_JP", "fr_FR", "US"},
    {"sr_RS@latin", nullptr, nullptr, "RS"}, {"zh_CN.GB18030", nullptr, nullptr, "CN"},
    {"de_DE@euro.x", nullptr, nullptr, "DE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GeoIpService::regionFromLocale(c.lcAll, c.lcIdentification, c.lang), c.region)
      << (c.lcAll ? c.lcAll : "(unset)") << " / " << (c.lang ? c.lang : "(unset)");
}

TEST(GeoIpLocale, SeedPerRegion)
{
  // Case does not matter, and anything but two letters falls back to CN. A region can have a name
  // without a position of its own: IT keeps its name but gets the coordinates of the fallback. XK
  // has no name either, so its code stands in for it.
  const struct
  {
    const char* region;
    GeoInfo seed;
  } cases[] = {
    {"de", info("DE", "德国", "", 51.17, 10.45)},   {"IT", info("IT", "意大利", "", 35.86, 104.19)},
    {"", info("CN", "中国", "", 35.86, 104.19)},    {"ISO", info("CN", "中国", "", 35.86, 104.19)},
    {"DEU", info("CN", "中国", "", 35.86, 104.19)}, {"d1", info("CN", "中国", "", 35.86, 104.19)},
    {"us", info("US", "美国", "", 39.83, -98.58)},  {"XK", info("XK", "XK", "", 35.86, 104.19)},
    {"au", info("AU", "澳大利亚", "", -25.27, 133.78)},
  };
  for (const auto& c : cases) expectInfo(GeoIpService::seedForRegion(c.region), c.seed, c.region);
}

// Built without a region option, the seed comes from the environment, and
// building a processor leaves the C locale as it was.
TEST(GeoIpLocale, EnvironmentSeedAndTheHostsLocale)
{
  sorvane_test::EnsureJuce();
  const struct
  {
    const char* value;
    const char* code;
  } cases[] = {{"de_DE.UTF-8", "DE"}, {"it_IT", "IT"}, {"C", "CN"}, {"POSIX", "CN"}, {"C.UTF-8", "CN"}, {"", "CN"}};
  const char* names[] = {"LC_ALL", "LC_IDENTIFICATION", "LANG"};
  // Copied into strings because setenv may invalidate the pointers that getenv returned.
  std::string saved[3];
  // Tells an unset variable from an empty one, so each can be put back as it was.
  bool had[3];
  for (int i = 0; i < 3; ++i)
  {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    saved[i] = v ? v : "";
  }
  // A null argument only asks for the current locale. The result is copied, since later setlocale
  // calls may overwrite it.
  const std::string localeBefore = std::setlocale(LC_ALL, nullptr);
  for (const auto& c : cases)
  {
    setenv("LC_ALL", c.value, 1);
    // Emptied so that the value in LC_ALL alone decides; with an empty LC_ALL nothing is left and
    // the seed is CN.
    setenv("LC_IDENTIFICATION", "", 1);
    setenv("LANG", "", 1);
    // No request is made, so what is read here is the seed and the network is not involved.
    EXPECT_EQ(GeoIpService().getSelfGeo().countryCode, c.code) << c.value;
    {
      // Given a scope of its own, so the locale check afterwards covers the processor's
      // destruction as well as its construction.
      LarkspanJuceProcessor processor;
      EXPECT_EQ(processor.geoIpService->getSelfGeo().countryCode, c.code) << c.value;
    }
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), localeBefore) << c.value;
  }
  // The checks in the loop above are EXPECTs, so a failing one does not skip this and leave later
  // tests with a changed environment.
  for (int i = 0; i < 3; ++i)
    if (had[i])
      setenv(names[i], saved[i].c_str(), 1);
    else
      unsetenv(names[i]);
}
