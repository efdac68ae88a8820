// The geolocation service: queue, cache, the worker and one lookup over the
// polled HTTP client. The answer parser and the address and locale helpers
// live in geo_ip_parse.cpp.

#include "plugin/geo_ip_service.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "net/connection.h"
#include "net/httpget.h"

namespace sorvane
{
namespace
{
constexpr int kIdleWaitMs = 500;
constexpr int kPollWaitMs = 20;
constexpr int kPacingStepMs = 250;
constexpr int kMinuteMs = 60000;
constexpr int kStopWaitMs = 1500;
constexpr int kStopStepMs = 1000;
constexpr int kStopReportMs = 10000;
constexpr size_t kReadPieceBytes = 2048;

int64_t steadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// The declared body length: blanks and digits only, else unknown (-1).
// Values past the cap read as cap + 1 so they never overflow.
int64_t declaredLength(const char* text)
{
  if (text == nullptr) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  int64_t v = 0;
  bool any = false;
  for (; *text >= '0' && *text <= '9'; ++text)
  {
    any = true;
    v = std::min<int64_t>(v * 10 + (*text - '0'), (int64_t)GeoIpService::kMaxBodyBytes + 1);
  }
  while (*text == ' ' || *text == '\t') ++text;
  return any && *text == 0 ? v : -1;
}

std::string trimmedBase(std::string url)
{
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

GeoInfo initialSelf(const GeoIpService::Options& options)
{
  // The environment, not setlocale: asking the C library for the user's
  // locale switches the whole host process to it.
  const std::string region = options.region ? *options.region
                                            : GeoIpService::regionFromLocale(std::getenv("LC_ALL"),
                                                                             std::getenv("LC_IDENTIFICATION"),
                                                                             std::getenv("LANG"));
  return GeoIpService::seedForRegion(region);
}
} // namespace

GeoIpService::GeoIpService() : GeoIpService(Options{}) {}

GeoIpService::GeoIpService(Options opts)
  : juce::Thread("SorvaneGeoIP"), options([&] {
      opts.baseUrl = trimmedBase(std::move(opts.baseUrl));
      return std::move(opts);
    }()),
    self(initialSelf(options))
{
}

GeoIpService::~GeoIpService()
{
  {
    const std::lock_guard<std::mutex> lock(startMutex);
    closing = true;
  }
  // Every wait of the worker ends on this signal and every step it takes is
  // bounded, so it leaves within one poll; it is never killed, since a
  // killed worker would leave its client, resolver and locks behind.
  signalThreadShouldExit();
  notify();
  if (!waitForThreadToExit(kStopWaitMs))
  {
    juce::Logger::writeToLog("Sorvane: geolocation: the worker did not stop within " + juce::String(kStopWaitMs) +
                             " ms; waiting for it before its data is freed");
    int waited = kStopWaitMs;
    while (!waitForThreadToExit(kStopStepMs))
    {
      waited += kStopStepMs;
      notify();
      if (waited % kStopReportMs == 0)
        juce::Logger::writeToLog("Sorvane: geolocation: still waiting for the worker after " + juce::String(waited) +
                                 " ms");
    }
    juce::Logger::writeToLog("Sorvane: geolocation: the worker stopped after about " + juce::String(waited) + " ms");
  }
}

void GeoIpService::startWorker()
{
  {
    const std::lock_guard<std::mutex> lock(startMutex);
    if (closing) return;
    if (!isThreadRunning()) startThread(juce::Thread::Priority::low);
  }
  notify();
}

void GeoIpService::requestIpGeo(const juce::String& ip)
{
  if (ip.isEmpty()) return;
  const std::string address = canonicalPublicIpv4(ip.toStdString());
  if (address.empty()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (requested.count(address) != 0) return;
    if (requested.size() >= kMaxAddresses)
    {
      ++refused;
      return;
    }
    requested.insert(address);
    pending.push_back(address);
  }
  startWorker();
}

void GeoIpService::requestSelfGeo()
{
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (selfRequested) return;
    selfRequested = true;
    pending.emplace_back();
  }
  startWorker();
}

GeoInfo GeoIpService::getGeoForIp(const juce::String& ip) const
{
  if (ip.isEmpty()) return {};
  const std::string address = canonicalPublicIpv4(ip.toStdString());
  if (address.empty()) return {};
  const std::lock_guard<std::mutex> lock(mutex);
  const auto it = cache.find(address);
  return it == cache.end() ? GeoInfo{} : it->second;
}

GeoInfo GeoIpService::getSelfGeo() const
{
  const std::lock_guard<std::mutex> lock(mutex);
  return self;
}

uint64_t GeoIpService::refusedAddresses() const
{
  const std::lock_guard<std::mutex> lock(mutex);
  return refused;
}

bool GeoIpService::hasPending() const
{
  const std::lock_guard<std::mutex> lock(mutex);
  return !pending.empty();
}

int64_t GeoIpService::nowMs() const { return options.clockMs ? options.clockMs() : steadyMs(); }

void GeoIpService::pause(int ms)
{
  if (options.pauseMs)
    options.pauseMs(ms);
  else
    wait(ms);
}

// New requests wake the worker, but only exit cuts the pacing short.
bool GeoIpService::waitForLookupSlot()
{
  for (;;)
  {
    if (threadShouldExit()) return false;
    const int64_t now = nowMs();
    while (!recentStarts.empty() && now - recentStarts.front() >= kMinuteMs) recentStarts.pop_front();
    int64_t due = lastEnd ? *lastEnd + kMinLookupSpacingMs : now;
    if ((int)recentStarts.size() >= kMaxLookupsPerMinute) due = std::max(due, recentStarts.front() + kMinuteMs);
    if (now >= due)
    {
      recentStarts.push_back(now);
      return true;
    }
    pause((int)std::min<int64_t>(due - now, kPacingStepMs));
  }
}

void GeoIpService::run()
{
  JNL::open_socketlib();
  while (!threadShouldExit())
  {
    if (!hasPending())
    {
      wait(kIdleWaitMs);
      continue;
    }
    if (!waitForLookupSlot()) break;

    std::string address;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (pending.empty()) continue;
      address = std::move(pending.front());
      pending.pop_front();
    }

    const GeoInfo result = lookUp(address);
    lastEnd = nowMs();
    if (!result.valid) continue;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (address.empty())
        self = result;
      else
        cache[address] = result;
    }
    resultCounter.fetch_add(1, std::memory_order_release);
  }
}

GeoInfo GeoIpService::lookUp(const std::string& address)
{
  // The resolver must outlive the client that uses it. Its worker is
  // detached: a name lookup that hangs never holds this thread.
  JNL_AsyncDNS resolver(8, options.resolver ? &*options.resolver : nullptr);
  JNL_HTTPGet http(&resolver, kReceiveBufferBytes);
  http.addheader("User-Agent: Sorvane");
  http.addheader("Accept: application/json");
  const std::string url = options.baseUrl + "/json/" + address + kQuery;
  http.connect(url.c_str(), 0, "GET");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, options.deadlineMs));
  std::string body;
  int64_t declared = -1;
  bool headersSeen = false;
  char piece[kReadPieceBytes];
  for (;;)
  {
    if (threadShouldExit() || std::chrono::steady_clock::now() >= deadline) return {};
    const int r = http.run();
    if (r < 0) return {};
    bool complete = false;
    if (http.get_status() >= 2)
    {
      if (!headersSeen)
      {
        headersSeen = true;
        declared = declaredLength(http.getheader("content-length"));
        if (declared > (int64_t)kMaxBodyBytes) return {};
      }
      // Bytes past a declared length are not part of the body; a keep-alive
      // server's answer ends there, not at the close.
      for (;;)
      {
        size_t want = sizeof(piece);
        if (declared >= 0) want = std::min(want, (size_t)declared - body.size());
        if (want == 0 || http.bytes_available() < 1) break;
        const int got = http.get_bytes(piece, (int)want);
        if (got < 1) break;
        if (body.size() + (size_t)got > kMaxBodyBytes) return {};
        body.append(piece, (size_t)got);
      }
      complete = declared >= 0 && body.size() == (size_t)declared;
    }
    if (r == 1 && !complete)
    {
      if (declared >= 0) return {}; // closed before its declared end
      complete = true;
    }
    if (complete) break;
    wait(kPollWaitMs);
  }
  if (threadShouldExit() || body.empty()) return {};
  return parseAnswer(body.data(), body.size());
}

} // namespace sorvane
