#pragma once

// Reader of OSC 1.0 packets as they arrive in a UDP datagram: one message or
// a bundle, nested bundles flattened in order, time tags ignored. Plain C++,
// no sockets; any thread.
//
// A packet is taken whole or not at all: every size, string, padding byte
// and argument is checked before a single message is handed out, so a
// malformed packet changes nothing. Only a message's first argument is
// decoded (the server reads no more); the others are walked to check them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sorvane::osc
{

inline constexpr size_t kMaxDatagramBytes = 65536;
inline constexpr int kMaxBundleDepth = 8; // the outermost bundle is depth 1
inline constexpr int kMaxMessagesPerPacket = 1024;
inline constexpr size_t kMaxAddressBytes = 127;
inline constexpr size_t kMaxStringBytes = 1024;

enum class FirstArgument : uint8_t
{
  None,      // no arguments
  Number,    // float32, or int32 taken as a float
  String,    // 's'
  NonFinite, // a float32 NaN or infinity: never handed to a handler
  Other      // any other type: ignored by the server
};

struct Message
{
  std::string_view address; // points into the packet
  FirstArgument kind = FirstArgument::None;
  float number = 0.0f;
  std::string_view text; // for String; points into the packet
};

enum class PacketError : uint8_t
{
  None,
  Size,         // empty, not a multiple of 4, or an element past the end
  NotOsc,       // neither "/..." nor "#bundle"
  String,       // no NUL, padding not NUL or past the end
  LongString,   // an address over 127 bytes or a string over 1 KiB
  Utf8,         // an address or string that is not well-formed UTF-8
  NoTypeTags,   // a message without a type tag string
  UnknownTag,   // a type tag this reader cannot size
  Argument,     // argument data past the end, a negative blob size
  Trailing,     // bytes after a message's last argument
  Depth,        // bundles nested deeper than kMaxBundleDepth
  TooMany       // more than kMaxMessagesPerPacket messages
};

// Reads the packet into `out` (cleared first). On an error `out` is left
// empty. The views in `out` point into `data`.
PacketError parsePacket(const uint8_t* data, size_t size, std::vector<Message>& out);

// A decimal number read the lenient way addresses carry them: leading
// blanks, an optional sign, then the leading digits (saturating far outside
// any port or position); anything after them is ignored; no digits give 0.
int readLenientInt(std::string_view text);

} // namespace sorvane::osc
