// Destroying the geolocation service at every point of its worker's life:
// idle, mid-lookup on a silent server, inside a name lookup that hangs,
// right after the first request, and 200 times in a row, each with another
// thread hammering the public calls meanwhile. The worker must always end
// by itself, well inside the limit, never killed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "plugin/geo_ip_service.h"
#include "support/geo_test_util.h"
#include "plugin/processor_fixture.h"

using sorvane::GeoIpService;
using sorvane_test::geoAnswer;
using sorvane_test::geoOptions;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;
using sorvane_test::waitUntil;

namespace
{
constexpr int kWellInsideMs = 1000;

// Calls every public operation from its own thread until stopped.
class Hammer
{
public:
  explicit Hammer(GeoIpService& geo)
    : thread([this, &geo] {
        std::minstd_rand random(7);
        while (!stop.load())
        {
          const juce::String address = "8.8." + juce::String((int)(random() % 4)) + "." + juce::String((int)(random() % 250 + 1));
          geo.requestIpGeo(address);
          (void)geo.getGeoForIp(address);
          (void)geo.getSelfGeo();
          geo.requestSelfGeo();
          (void)geo.resultCounter.load(std::memory_order_acquire);
          (void)GeoIpService::extractIpFromUserName("bob@" + address);
          ++calls;
        }
      })
  {
  }
  ~Hammer() { finish(); }
  void finish()
  {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::atomic<int64_t> calls{0};

private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

int64_t destroyMs(std::unique_ptr<GeoIpService>& geo)
{
  const auto t0 = std::chrono::steady_clock::now();
  geo.reset();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// A resolver that hangs until released. Without a context, so its resolver
// never waits for it: the lookup's worker is detached.
struct HangingResolver
{
  static inline std::mutex mutex;
  static inline std::condition_variable cv;
  static inline bool released = false;
  static inline std::atomic<int> entered{0};
  static inline std::atomic<int> returned{0};

  static unsigned int forward(void*, const char*)
  {
    ++entered;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [] { return released; });
    ++returned;
    return htonl(INADDR_LOOPBACK);
  }
  static void reverse(void*, unsigned int, char* host, int size)
  {
    if (size > 0) host[0] = 0;
  }
  static void release()
  {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

class GeoIpLifecycleThread : public ::testing::Test
{
protected:
  void SetUp() override { sorvane_test::EnsureJuce(); }
  void TearDown() override
  {
    EXPECT_FALSE(log.contains("killing thread by force"));
    EXPECT_FALSE(log.contains("did not stop"));
  }
  sorvane_test::CapturingLogger log;
};
} // namespace

TEST_F(GeoIpLifecycleThread, DestroyIdle)
{
  // Never started.
  auto geo = std::make_unique<GeoIpService>(GeoIpService::Options{});
  EXPECT_LT(destroyMs(geo), kWellInsideMs);

  // Started, its one lookup over (nothing listens there), now idling.
  GeoIpService::Options options;
  options.baseUrl = "http://127.0.0.1:9";
  geo = std::make_unique<GeoIpService>(options);
  geo->requestSelfGeo();
  ASSERT_TRUE(waitUntil([&] { return geo->isThreadRunning(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(destroyMs(geo), kWellInsideMs);
}

TEST_F(GeoIpLifecycleThread, DestroyMidLookupOnASilentServer)
{
  HttpServer server;
  HttpResponse silent = HttpResponse::Ok("{}");
  silent.delay_ms = 30000;
  server.set_default(silent);
  auto geo = std::make_unique<GeoIpService>(geoOptions(server));
  Hammer hammer(*geo);
  geo->requestIpGeo("8.8.8.8");
  ASSERT_TRUE(server.wait_for_requests(1, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hammer.finish();
  EXPECT_GT(hammer.calls.load(), 0);
  EXPECT_LT(destroyMs(geo), kWellInsideMs);
}

TEST_F(GeoIpLifecycleThread, DestroyDuringAHangingNameLookup)
{
  GeoIpService::Options options;
  options.baseUrl = "http://geo.test:9";
  options.resolver = JNL_AsyncDNSLookup{HangingResolver::forward, HangingResolver::reverse, nullptr};
  auto geo = std::make_unique<GeoIpService>(options);
  Hammer hammer(*geo);
  geo->requestIpGeo("8.8.8.8");
  ASSERT_TRUE(waitUntil([] { return HangingResolver::entered.load() >= 1; }));
  hammer.finish();
  EXPECT_LT(destroyMs(geo), kWellInsideMs);
  // The lookup returns into a table nobody but its own worker holds.
  HangingResolver::release();
  ASSERT_TRUE(waitUntil([] { return HangingResolver::returned.load() == HangingResolver::entered.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(GeoIpLifecycleThread, DestroyRightAfterTheFirstRequest)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(geoAnswer("US", "", "", "1", "1")));
  for (int i = 0; i < 20; ++i)
  {
    auto geo = std::make_unique<GeoIpService>(geoOptions(server));
    geo->requestIpGeo("8.8.8.8");
    EXPECT_LT(destroyMs(geo), kWellInsideMs) << i;
  }
}

TEST_F(GeoIpLifecycleThread, TwoHundredCycles)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(geoAnswer("US", "", "", "1", "1")));
  std::minstd_rand random(11);
  int64_t slowest = 0;
  for (int i = 0; i < 200; ++i)
  {
    auto geo = std::make_unique<GeoIpService>(geoOptions(server));
    {
      Hammer hammer(*geo);
      geo->requestSelfGeo();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    slowest = std::max(slowest, destroyMs(geo));
  }
  EXPECT_LT(slowest, kWellInsideMs);
}

// Results published by the worker are seen whole by a reader on another
// thread that follows the counter.
TEST_F(GeoIpLifecycleThread, CounterPublishesWholeRecords)
{
  HttpServer server;
  server.set_default(HttpResponse::Ok(geoAnswer("JP", "", "Tokyo", "35.7", "139.7")));
  sorvane_test::JumpClock clock;
  auto geo = std::make_unique<GeoIpService>(geoOptions(server, &clock));
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    int64_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < 20 && std::chrono::steady_clock::now() < end)
    {
      const int64_t now = geo->resultCounter.load(std::memory_order_acquire);
      if (now == seen) continue;
      seen = now;
      for (int k = 1; k <= 20; ++k)
      {
        const auto g = geo->getGeoForIp("8.8.8." + juce::String(k));
        if (g.valid && (g.countryCode != "JP" || g.city != "Tokyo" || g.lat != 35.7)) torn = true;
      }
    }
  });
  for (int k = 1; k <= 20; ++k) geo->requestIpGeo("8.8.8." + juce::String(k));
  reader.join();
  EXPECT_EQ(geo->resultCounter.load(), 20);
  EXPECT_FALSE(torn.load());
  EXPECT_LT(destroyMs(geo), kWellInsideMs);
}
