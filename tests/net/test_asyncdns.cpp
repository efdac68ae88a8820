// Name lookup runs through a replaceable lookup function, so no name but
// "localhost" ever reaches the system resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "net/asyncdns.h"

namespace
{
using Clock = std::chrono::steady_clock;
const unsigned int kNone = 0xffffffffu;

// Answers from a rule instead of the system: "host-<n>.test" maps to 10.0.x.y
// (n = x * 256 + y), "rev.test" is the name of 10.9.9.9, everything else
// fails. Lookups can be held at a gate to keep entries pending.
struct FakeLookup
{
  std::atomic<int> forward_calls{0};
  std::atomic<int> reverse_calls{0};
  std::atomic<int> bad_names{0};
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;

  static unsigned int addr_for(int n) { return htonl(0x0a000000u | (unsigned)n); }

  static unsigned int forward(void* ctx, const char* host)
  {
    FakeLookup* self = (FakeLookup*)ctx;
    self->wait_gate();
    self->forward_calls++;
    int n = -1;
    char tail[8] = {0};
    if (sscanf(host, "host-%d.%4s", &n, tail) == 2 && n >= 0 && n < 65536 && !strcasecmp(tail, "test"))
      return addr_for(n);
    if (strncasecmp(host, "host-", 5) == 0) self->bad_names++; // a torn or garbled name
    return kNone;
  }
  static void reverse(void* ctx, unsigned int addr, char* host, int size)
  {
    FakeLookup* self = (FakeLookup*)ctx;
    self->wait_gate();
    self->reverse_calls++;
    host[0] = 0;
    if (addr == htonl(0x0a090909u)) snprintf(host, (size_t)size, "rev.test");
  }

  void wait_gate()
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return gate_open; });
  }
  void close_gate()
  {
    std::lock_guard<std::mutex> lock(m);
    gate_open = false;
  }
  void open_gate()
  {
    {
      std::lock_guard<std::mutex> lock(m);
      gate_open = true;
    }
    cv.notify_all();
  }
  JNL_AsyncDNSLookup seam() { return JNL_AsyncDNSLookup{forward, reverse, this}; }
};

std::string host(int n) { return "host-" + std::to_string(n) + ".test"; }

// Asks until the answer is no longer pending (bounded).
int resolve_wait(JNL_IAsyncDNS& dns, const char* name, unsigned int* addr, int timeout_ms = 5000)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int r;
  while ((r = dns.resolve(name, addr)) == 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r;
}

int reverse_wait(JNL_IAsyncDNS& dns, unsigned int addr, char* name, int timeout_ms = 5000)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int r;
  while ((r = dns.reverse(addr, name)) == 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r;
}

class AsyncDnsTest : public ::testing::Test
{
protected:
  FakeLookup fake;
  JNL_AsyncDNSLookup seam = fake.seam();
};

TEST_F(AsyncDnsTest, DottedAddressesAnswerAtOnceWithoutLookup)
{
  JNL_AsyncDNS dns(64, &seam);
  const struct
  {
    const char* text;
    unsigned int host_order;
  } cases[] = {{"127.0.0.1", 0x7f000001u}, {"10.0.0.1", 0x0a000001u}, {"192.168.200.7", 0xc0a8c807u}, {"0.0.0.0", 0u}};
  for (const auto& c : cases)
  {
    unsigned int addr = 1;
    EXPECT_EQ(dns.resolve(c.text, &addr), 0) << c.text;
    EXPECT_EQ(addr, htonl(c.host_order)) << c.text;
  }
  EXPECT_EQ(fake.forward_calls.load(), 0);

  JNL_AsyncDNS empty(0, &seam); // a table that could not be allocated still takes numbers
  unsigned int addr = 0;
  EXPECT_EQ(empty.resolve("10.0.0.1", &addr), 0);
  EXPECT_EQ(empty.resolve(host(1).c_str(), &addr), -1);
}

TEST_F(AsyncDnsTest, NameIsPendingThenCachedAndFoundInAnyLetterCase)
{
  JNL_AsyncDNS dns(64, &seam);
  unsigned int addr = 0;
  EXPECT_EQ(dns.resolve("host-7.test", &addr), 1);
  EXPECT_EQ(resolve_wait(dns, "host-7.test", &addr), 0);
  EXPECT_EQ(addr, FakeLookup::addr_for(7));

  addr = 0;
  EXPECT_EQ(dns.resolve("HOST-7.Test", &addr), 0);
  EXPECT_EQ(addr, FakeLookup::addr_for(7));
  EXPECT_EQ(fake.forward_calls.load(), 1);
}

TEST_F(AsyncDnsTest, UnknownNameFailsAndKeepsFailing)
{
  JNL_AsyncDNS dns(64, &seam);
  unsigned int addr = 0;
  EXPECT_EQ(dns.resolve("nowhere.invalid", &addr), 1);
  EXPECT_EQ(resolve_wait(dns, "nowhere.invalid", &addr), -1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(dns.resolve("nowhere.invalid", &addr), -1);
  EXPECT_EQ(fake.forward_calls.load(), 1);

  const std::string overlong = "host-1." + std::string(260, 'x') + ".test";
  EXPECT_EQ(dns.resolve(overlong.c_str(), &addr), -1);
  EXPECT_EQ(dns.resolve(std::string(255, 'y').c_str(), &addr), 1); // the longest name that fits
}

TEST_F(AsyncDnsTest, LocalhostThroughTheSystemResolver)
{
  JNL_AsyncDNS dns(64);
  unsigned int addr = 0;
  ASSERT_EQ(resolve_wait(dns, "localhost", &addr), 0);
  EXPECT_EQ(addr, htonl(0x7f000001u));
}

TEST_F(AsyncDnsTest, FullTableRefusesWhilePendingThenReusesLeastRecentlyUsed)
{
  JNL_AsyncDNS dns(64, &seam);
  unsigned int addr = 0;
  fake.close_gate();
  for (int i = 0; i < 64; i++) ASSERT_EQ(dns.resolve(host(i).c_str(), &addr), 1) << i;
  EXPECT_EQ(dns.resolve(host(64).c_str(), &addr), -1); // every entry pending
  char name[256];
  EXPECT_EQ(dns.reverse(htonl(0x0a090909u), name), -1);
  fake.open_gate();

  for (int i = 0; i < 64; i++)
  {
    ASSERT_EQ(resolve_wait(dns, host(i).c_str(), &addr), 0) << i;
    EXPECT_EQ(addr, FakeLookup::addr_for(i));
  }
  const int calls = fake.forward_calls.load();
  EXPECT_EQ(calls, 64);

  // host-0 was asked for first and longest ago, so it makes room.
  ASSERT_EQ(resolve_wait(dns, host(64).c_str(), &addr), 0);
  EXPECT_EQ(addr, FakeLookup::addr_for(64));
  for (int i = 1; i < 64; i++) EXPECT_EQ(dns.resolve(host(i).c_str(), &addr), 0) << i;
  EXPECT_EQ(fake.forward_calls.load(), 65);
  EXPECT_EQ(dns.resolve(host(0).c_str(), &addr), 1);
}

TEST_F(AsyncDnsTest, ReverseLookups)
{
  JNL_AsyncDNS dns(64, &seam);
  char name[256];
  EXPECT_EQ(dns.reverse(kNone, name), -1);
  EXPECT_EQ(fake.reverse_calls.load(), 0);

  strcpy(name, "unchanged");
  EXPECT_EQ(dns.reverse(htonl(0x0a090909u), name), 1);
  EXPECT_EQ(reverse_wait(dns, htonl(0x0a090909u), name), 0);
  EXPECT_STREQ(name, "rev.test");

  EXPECT_EQ(reverse_wait(dns, htonl(0x0a010101u), name), -1); // no name known
  EXPECT_EQ(dns.reverse(htonl(0x0a010101u), name), -1);
  EXPECT_EQ(fake.reverse_calls.load(), 2);

  // A forward entry and a reverse entry never answer for each other.
  unsigned int addr = 0;
  EXPECT_EQ(resolve_wait(dns, "rev.test", &addr), -1);
}

// The owner keeps reusing resolved entries of a tiny table while the worker
// resolves others: every answer must belong to the name asked for, and the
// worker must never see a half-written name (TSan checks the hand-off).
TEST(AsyncDnsThreadTest, OwnerAndWorkerHandOffEntriesCleanly)
{
  FakeLookup fake;
  JNL_AsyncDNSLookup seam = fake.seam();
  JNL_AsyncDNS dns(4, &seam);
  int answered = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int round = 0; answered < 400 && Clock::now() < deadline; round++)
  {
    // A sliding window of three names over a four-entry table: each name is
    // asked until answered, and every new name reuses a resolved entry.
    for (int k = 0; k < 3; k++)
    {
      const int n = (round / 8 + k) % 97;
      unsigned int addr = 0;
      if (dns.resolve(host(n).c_str(), &addr) == 0)
      {
        ASSERT_EQ(addr, FakeLookup::addr_for(n)) << n;
        answered++;
      }
    }
    if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_EQ(fake.bad_names.load(), 0);
  EXPECT_GT(answered, 0);
}

TEST(AsyncDnsThreadTest, DestroyingWaitsForALookupInProgress)
{
  FakeLookup fake;
  JNL_AsyncDNSLookup seam = fake.seam();
  fake.close_gate();
  std::thread opener;
  {
    JNL_AsyncDNS dns(8, &seam);
    unsigned int addr = 0;
    ASSERT_EQ(dns.resolve(host(1).c_str(), &addr), 1);
    ASSERT_EQ(dns.resolve(host(2).c_str(), &addr), 1);
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fake.open_gate();
    });
  } // waits for the worker; the second name is skipped once stopping
  opener.join();
  EXPECT_LE(fake.forward_calls.load(), 2);
}

// A lookup without a context, as the system resolver is: held at a global
// gate so a test can keep it inside its (blocking) call.
struct StuckLookup
{
  static std::mutex m;
  static std::condition_variable cv;
  static bool open;
  static std::atomic<int> entered, finished;

  static unsigned int forward(void*, const char* host)
  {
    entered++;
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [] { return open; });
    }
    int n = -1;
    sscanf(host, "host-%d.test", &n);
    finished++;
    return n >= 0 ? FakeLookup::addr_for(n) : kNone;
  }
  static void reverse(void*, unsigned int, char* host, int) { host[0] = 0; }
  static void set_open(bool o)
  {
    {
      std::lock_guard<std::mutex> lock(m);
      open = o;
    }
    cv.notify_all();
  }
};
std::mutex StuckLookup::m;
std::condition_variable StuckLookup::cv;
bool StuckLookup::open = true;
std::atomic<int> StuckLookup::entered{0};
std::atomic<int> StuckLookup::finished{0};

// Tearing down a connection whose system lookup hangs must not hold its
// caller (often under a lock) for the whole lookup: the destructor returns
// while the lookup is still blocked; the worker finishes it into the table
// it still shares, and takes no further entry.
TEST(AsyncDnsThreadTest, DestroyingDoesNotWaitForASystemLookupInProgress)
{
  StuckLookup::set_open(false);
  const int entered0 = StuckLookup::entered.load(), finished0 = StuckLookup::finished.load();
  JNL_AsyncDNSLookup seam{StuckLookup::forward, StuckLookup::reverse, nullptr};
  auto* dns = new JNL_AsyncDNS(8, &seam);
  unsigned int addr = 0;
  ASSERT_EQ(dns->resolve(host(1).c_str(), &addr), 1);
  ASSERT_EQ(dns->resolve(host(2).c_str(), &addr), 1);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (StuckLookup::entered.load() == entered0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(StuckLookup::entered.load(), entered0 + 1) << "the worker is inside the lookup";

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete dns;
    destroyed = true;
  });
  deadline = Clock::now() + std::chrono::seconds(10);
  while (!destroyed && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool returnedWhileBlocked = destroyed.load();
  EXPECT_EQ(StuckLookup::finished.load(), finished0) << "the lookup is still blocked";
  StuckLookup::set_open(true); // lets the lookup (and a hung destructor) go on
  destroyer.join();
  EXPECT_TRUE(returnedWhileBlocked) << "the destructor waited for the lookup";

  deadline = Clock::now() + std::chrono::seconds(10);
  while (StuckLookup::finished.load() == finished0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(StuckLookup::finished.load(), finished0 + 1);
  EXPECT_EQ(StuckLookup::entered.load(), entered0 + 1) << "the second name is never looked up";
}

// Resolvers dropped while their lookups are pending, many times over (as
// connections are when the user reconnects quickly): every old worker
// finishes into its own table (ASan: no use after free, no leak).
TEST(AsyncDnsThreadTest, ResolversDroppedWithPendingLookupsFreeTheirTables)
{
  StuckLookup::set_open(true);
  JNL_AsyncDNSLookup seam{StuckLookup::forward, StuckLookup::reverse, nullptr};
  for (int i = 0; i < 50; i++)
  {
    JNL_AsyncDNS dns(4, &seam);
    unsigned int addr = 0;
    EXPECT_EQ(dns.resolve(host(i).c_str(), &addr), 1);
  }
  JNL_AsyncDNS dns(4, &seam);
  unsigned int addr = 0;
  EXPECT_EQ(resolve_wait(dns, host(7).c_str(), &addr), 0);
  EXPECT_EQ(addr, FakeLookup::addr_for(7));
}

} // namespace
