// Our own OSC peer for the tests: an encoder that writes any packet (any
// type tags, nested bundles, raw bytes, deliberately broken forms), a
// decoder for what the plug-in feeds back, and a UDP socket on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane_test::osc
{

// ---- encoding ----
std::string padded(const std::string& text); // NUL-terminated, padded to 4
std::string be32(uint32_t v);
std::string be64(uint64_t v);

struct Arg
{
  char tag;
  std::string data; // encoded argument bytes
};
Arg f(float v);
Arg i(int32_t v);
Arg s(const std::string& v);
Arg blob(const std::string& bytes);
Arg tagOnly(char tag); // T, F, N, I

std::string message(const std::string& address, const std::vector<Arg>& args = {});
// A message with a type tag string and argument bytes exactly as given.
std::string rawMessage(const std::string& address, const std::string& tags, const std::string& argBytes);
std::string bundle(const std::vector<std::string>& elements, uint64_t timeTag = 1);
// `depth` bundles nested around one element.
std::string nested(const std::string& element, int depth);

// ---- decoding ----
struct Decoded
{
  std::string address;
  char tag = 0; // 'f', 'i', 's'
  float f = 0.0f;
  int32_t i = 0;
  std::string s;
  int datagram = 0; // which datagram of a run it came in
};
// Appends the messages of one packet; false for anything malformed.
bool decode(const std::string& packet, std::vector<Decoded>& out, int datagram = 0);

// ---- socket ----
class UdpPeer
{
public:
  // Bound to ip (127.0.0.1 by default) on an ephemeral port, or `port`.
  explicit UdpPeer(const char* ip = "127.0.0.1", int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return fd >= 0; }
  int port() const { return boundPort; }
  bool sendTo(int port, const std::string& bytes, const char* ip = "127.0.0.1") const;
  // The next datagram within timeoutMs, or false.
  bool receive(std::string& out, int timeoutMs) const;
  // Every datagram already waiting (none are waited for).
  std::vector<std::string> takeWaiting() const;

private:
  int fd = -1;
  int boundPort = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();

// A local IPv4 address other than loopback ("" when the machine has none).
std::string localNonLoopbackAddress();

} // namespace sorvane_test::osc
