// Shared pieces of the geolocation tests: a pacing clock that jumps instead
// of waiting, service options aimed at a loopback server and answer bodies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "plugin/geo_ip_service.h"
#include "support/http_server.h"
#include "support/wait_until.h"

namespace sorvane_test
{

inline const std::string kGeoQuery = sorvane::GeoIpService::kQuery;
inline std::string geoTarget(const std::string& address) { return "/json/" + address + kGeoQuery; }

// Virtual milliseconds that move only when the worker pauses for them, so
// pacing costs no real time and each request's stamp is its start time.
struct JumpClock
{
  std::atomic<int64_t> now{1000000};
  int64_t read() const { return now.load(); }
  void attach(sorvane::GeoIpService::Options& o)
  {
    o.clockMs = [this] { return now.load(); };
    o.pauseMs = [this](int ms) {
      now.fetch_add(ms);
      std::this_thread::yield();
    };
  }
};

inline sorvane::GeoIpService::Options geoOptions(const HttpServer& server, JumpClock* clock = nullptr,
                                                 int deadlineMs = 4000)
{
  sorvane::GeoIpService::Options o;
  o.baseUrl = server.url("");
  o.region = "DE";
  o.deadlineMs = deadlineMs;
  if (clock != nullptr) clock->attach(o);
  return o;
}

inline std::string geoAnswer(const std::string& code, const std::string& country, const std::string& city,
                             const std::string& lat, const std::string& lon, const std::string& status = "success")
{
  return "{\"status\":\"" + status + "\",\"countryCode\":\"" + code + "\",\"country\":\"" + country +
         "\",\"city\":\"" + city + "\",\"lat\":" + lat + ",\"lon\":" + lon + "}";
}

// Lookups run on a loaded machine: a generous limit.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
{
  return WaitUntil(condition, timeoutMs);
}

} // namespace sorvane_test
