#pragma once

// The geolocation service: turns the public IPv4 addresses that servers show
// after a user name into a country, a city and coordinates by asking an IP
// geolocation service over plain HTTP, and keeps the user's own location
// (seeded from the locale, then replaced by one lookup without an address).
//
// Threads: every public call comes from the message thread (or any thread:
// they only queue and copy under a short lock); the worker "SorvaneGeoIP"
// does one lookup at a time and never holds the mutex over network work;
// the processor builds and destroys the service on whatever thread builds
// and destroys it. Nobody is told when a result arrives: readers poll
// resultCounter.
//
// Bounds: at most kMaxAddresses distinct addresses in the service's life
// (later ones are refused and counted, nothing is evicted); lookups start
// kMinLookupSpacingMs after the previous one ended and at most
// kMaxLookupsPerMinute in any minute; each lookup ends within its deadline
// (name lookup, connect, redirects and body together); a body is at most
// kMaxBodyBytes. The destructor signals, wakes and waits for the worker;
// it never kills it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <juce_core/juce_core.h>

#include "net/asyncdns.h"
#include "plugin/settings.h"

namespace sorvane
{

struct GeoInfo
{
  bool valid = false;
  juce::String countryCode, country, city;
  double lat = 0.0, lon = 0.0;
};

class GeoIpService : public juce::Thread
{
public:
  static constexpr int kLookupDeadlineMs = 4500;
  static constexpr int kMinLookupSpacingMs = 150;
  static constexpr int kMaxLookupsPerMinute = 40;
  static constexpr size_t kMaxAddresses = 1024;
  static constexpr size_t kMaxBodyBytes = 64 * 1024;
  static constexpr size_t kMaxTextBytes = 64; // country and city
  static constexpr int kReceiveBufferBytes = 16384;
  static constexpr const char* kQuery = "?fields=status,countryCode,country,city,lat,lon&lang=zh-CN";

  struct Options
  {
    // "http://host[:port]" of the geolocation service.
    std::string baseUrl = kGeoIpServiceUrl;
    // The locale's region as the operating system would report it ("DE",
    // "ISO", ""); unset: read from LC_ALL, LC_IDENTIFICATION, LANG.
    std::optional<std::string> region;
    // Host name lookups; unset: the system resolver. A lookup with a
    // context is waited for when its resolver goes, so a test resolver
    // that blocks must have none.
    std::optional<JNL_AsyncDNSLookup> resolver;
    int deadlineMs = kLookupDeadlineMs;
    // The clock the pacing reads (steady milliseconds) and how the worker
    // pauses for it; unset: the steady clock and the thread's wake event.
    // A pause may return early; the worker looks at the clock again.
    std::function<int64_t()> clockMs;
    std::function<void(int ms)> pauseMs;
  };

  GeoIpService();
  explicit GeoIpService(Options options);
  ~GeoIpService() override;

  // The public IPv4 address after the last "@" of a user name (a masked
  // ".x" or ".xx" read as ".1") in canonical dotted form, or empty.
  static juce::String extractIpFromUserName(const juce::String& userName);
  // Queues one lookup of a public address, once per address in the
  // service's life; starts the worker on first use. Ignores anything else.
  void requestIpGeo(const juce::String& ip);
  // The stored result for the address, or a record that is not valid.
  GeoInfo getGeoForIp(const juce::String& ip) const;
  // Queues the own-address lookup, once per service.
  void requestSelfGeo();
  // The own location: the locale seed until a lookup replaced it.
  GeoInfo getSelfGeo() const;

  // Results stored so far (own included); read with acquire ordering. A
  // change means self or a cache entry was (re)written.
  std::atomic<int64_t> resultCounter{0};

  // Addresses refused because kMaxAddresses were already known.
  uint64_t refusedAddresses() const;

  // ---- pure pieces, public for tests and the fuzz target ----
  // The answer body: valid only for "status" "success", a two-letter
  // countryCode and finite coordinates within +-90 / +-180 (missing ones
  // read 0); texts made safe and cut to kMaxTextBytes.
  static GeoInfo parseAnswer(const char* body, size_t size);
  // "a.b.c.d" without leading zeros when text is a public IPv4 address
  // (four parts of one to three digits, each at most 255), else empty.
  static std::string canonicalPublicIpv4(const std::string& text);
  // The territory of the first set locale variable ("de_DE.UTF-8" -> "DE").
  static std::string regionFromLocale(const char* lcAll, const char* lcIdentification, const char* lang);
  // The own-location seed for a region: two ASCII letters name the
  // country, anything else counts as CN.
  static GeoInfo seedForRegion(const std::string& region);

private:
  void run() override;
  void startWorker();
  bool hasPending() const;
  // Waits until the pacing lets the next lookup start; false on exit.
  bool waitForLookupSlot();
  GeoInfo lookUp(const std::string& address);
  int64_t nowMs() const;
  void pause(int ms);

  const Options options;

  mutable std::mutex mutex; // guards the members below
  GeoInfo self;
  bool selfRequested = false;
  std::unordered_map<std::string, GeoInfo> cache;
  std::unordered_set<std::string> requested;
  std::deque<std::string> pending; // "" stands for the own address
  uint64_t refused = 0;

  // Start and stop are serialised so no request starts the worker once
  // the destructor has begun.
  std::mutex startMutex;
  bool closing = false;

  // Worker thread only: when lookups started within the last minute, and
  // when the last one ended.
  std::deque<int64_t> recentStarts;
  std::optional<int64_t> lastEnd;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GeoIpService)
};

} // namespace sorvane
