// What a hostile room-list service can make the session thread hold: a few
// MB at most, whatever 4 MiB body it sends over plain HTTP, parsed straight
// or downloaded through the fetcher.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "plugin/server_list.h"
#include "support/http_server.h"
#include "support/peak_alloc.h"

using larkspan::ServerListResult;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;

namespace
{

constexpr size_t kHostileBytes = 4u << 20;
// Real lists are tens of KB; this is room for a full legal list and its copy.
constexpr int64_t kBoundBytes = 4 << 20;

// `item` repeated inside open/close up to kHostileBytes in all.
std::string hostile(const std::string& open, const std::string& item, const std::string& close)
{
  std::string s = open;
  s.reserve(kHostileBytes + item.size() + close.size());
  while (s.size() + item.size() + close.size() <= kHostileBytes) s += item;
  return s + close;
}

struct Body
{
  const char* name;
  std::string bytes;
  bool listed; // some entries come out (the text form's bounded list)
};

std::vector<Body> hostileBodies()
{
  return {
    {"array of zeros", hostile("[", "0,", "0]"), false},
    {"array of empty arrays", hostile("[", "[],", "[]]"), false},
    {"array of empty objects", hostile("[", "{},", "{}]"), false},
    {"object of keys", hostile("{", "\"a\":0,", "\"a\":0}"), false},
    {"rooms", hostile("{\"servers\":[", "{\"host\":\"h\",\"port\":2},", "{}]}"), false},
    {"deep nesting", hostile("", "[", ""), false},
    {"SERVER lines", hostile("", "SERVER \"h.example:2049\" \"120 BPM/8\" \"1/8:ann,bob\"\n", ""), true},
  };
}

TEST(ServerListMemory, HostileBodiesParseWithinAFewMegabytes)
{
  for (const Body& b : hostileBodies())
  {
    SCOPED_TRACE(b.name);
    ASSERT_GE(b.bytes.size(), kHostileBytes - 64);
    int64_t peak = 0;
    ServerListResult r;
    {
      peak_alloc::Scope scope;
      r = ServerListFetcher::parse(b.bytes.data(), b.bytes.size());
      peak = scope.peakBytes();
    }
    EXPECT_LT(peak, kBoundBytes) << peak / 1024 << " KiB";
    if (b.listed)
      EXPECT_EQ(r.servers.size(), ServerListFetcher::kMaxEntries);
    else
    {
      EXPECT_FALSE(r.error.empty());
      EXPECT_TRUE(r.servers.empty());
    }
  }
}

TEST(ServerListMemory, HostileDownloadEndsWithinAFewMegabytes)
{
  HttpServer server;
  ASSERT_TRUE(server.ok());
  for (const Body& b : hostileBodies())
  {
    SCOPED_TRACE(b.name);
    for (const bool declared : {false, true})
    {
      SCOPED_TRACE(declared ? "with Content-Length" : "without Content-Length");
      HttpResponse response = HttpResponse::Ok(b.bytes);
      if (declared) response.headers.push_back("Content-Length: " + std::to_string(b.bytes.size()));
      server.route("/list", response);
      ServerListFetcher f("");
      std::optional<ServerListResult> r;
      int64_t peak = 0;
      {
        peak_alloc::Scope scope;
        f.start(server.url("/list"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!r && f.isRunning() && std::chrono::steady_clock::now() < until)
        {
          r = f.step();
          if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        peak = scope.peakBytes();
      }
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->error, ServerListFetcher::kErrorTooLarge);
      EXPECT_TRUE(r->servers.empty());
      EXPECT_LT(peak, kBoundBytes) << peak / 1024 << " KiB";
    }
  }
}

} // namespace
