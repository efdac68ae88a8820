#pragma once

// Addresses the plug-in uses by default. Each is one setting in one place;
// tests point the room list at their own server instead.

namespace sorvane
{

// The default room: host with the NINJAM port.
inline constexpr const char* kDefaultServerHost = "ninbot.com";
inline constexpr const char* kDefaultServerAddress = "ninbot.com:2049";
// The public room-list service (plain HTTP).
inline constexpr const char* kPublicServerListUrl = "http://ninbot.com/serverlist.php";

// The IP geolocation service (plain HTTP; host and optional port, no path).
// A build setting (CMake cache SORVANE_GEOIP_SERVICE_URL): the test builds
// point it at a closed loopback port so no test can reach the real one.
#ifndef SORVANE_GEOIP_SERVICE_URL
#define SORVANE_GEOIP_SERVICE_URL "http://ip-api.com"
#endif
inline constexpr const char* kGeoIpServiceUrl = SORVANE_GEOIP_SERVICE_URL;

// The host serving the video companion page (a deployment setting, CMake
// cache SORVANE_VIDEO_PAGE_HOST); empty when none is deployed.
#ifndef SORVANE_VIDEO_PAGE_HOST
#define SORVANE_VIDEO_PAGE_HOST ""
#endif
inline constexpr const char* kVideoPageHost = SORVANE_VIDEO_PAGE_HOST;

} // namespace sorvane
