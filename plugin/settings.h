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

} // namespace sorvane
