/*
 * Builds OSC packets as byte strings, decodes the single-argument messages and bundles that come
 * back, and moves datagrams over an IPv4 UDP socket. The encoders stack: padding and big-endian
 * helpers make arguments, arguments make messages, and messages or bundles become the elements of
 * further bundles. Decoding walks the same layout recursively and appends flat records to the
 * caller's list. Packets pass between the codec and the socket as plain strings, so malformed
 * bytes can be sent as easily as valid ones.
 */
#include "support/osc_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace sorvane_test::osc
{

// The terminator goes in before the padding, so a length already divisible by 4 still grows: "abc"
// takes 4 bytes, "abcd" takes 8 and an empty string takes 4.
std::string padded(const std::string& text)
{
  std::string out = text;
  out.push_back('\0');
  while (out.size() % 4 != 0) out.push_back('\0');
  return out;
}

std::string be32(uint32_t v)
{
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[(size_t)k] = (char)(v >> (24 - 8 * k));
  return out;
}

std::string be64(uint64_t v) { return be32((uint32_t)(v >> 32)) + be32((uint32_t)v); }

Arg f(float v)
{
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return {'f', be32(bits)};
}
Arg i(int32_t v) { return {'i', be32((uint32_t)v)}; }
Arg s(const std::string& v) { return {'s', padded(v)}; }
// The size prefix counts the unpadded bytes, so 5 bytes give a prefix of 5 and 12 bytes in total
// (4 + 5 + 3 of padding).
Arg blob(const std::string& bytes)
{
  std::string data = be32((uint32_t)bytes.size()) + bytes;
  while (data.size() % 4 != 0) data.push_back('\0');
  return {'b', data};
}
Arg tagOnly(char tag) { return {tag, {}}; }

std::string message(const std::string& address, const std::vector<Arg>& args)
{
  // Tags and argument bytes are gathered apart because the whole tag string precedes the first
  // argument; without arguments it is still a padded ",".
  std::string tags = ",", data;
  for (const auto& a : args)
  {
    tags.push_back(a.tag);
    data += a.data;
  }
  return padded(address) + padded(tags) + data;
}

std::string rawMessage(const std::string& address, const std::string& tags, const std::string& argBytes)
{
  return padded(address) + padded(tags) + argBytes;
}

std::string bundle(const std::vector<std::string>& elements, uint64_t timeTag)
{
  std::string out = padded("#bundle") + be64(timeTag);
  for (const auto& e : elements) out += be32((uint32_t)e.size()) + e;
  return out;
}

// Each level adds 20 bytes, a 16-byte bundle header and a 4-byte element size; depth 0 returns the
// element unchanged.
std::string nested(const std::string& element, int depth)
{
  std::string out = element;
  for (int d = 0; d < depth; ++d) out = bundle({out});
  return out;
}

namespace
{
uint32_t rd32(const std::string& p, size_t at)
{
  // Going through uint8_t keeps bytes of 0x80 and above from sign-extending into the higher bytes.
  return (uint32_t)(uint8_t)p[at] << 24 | (uint32_t)(uint8_t)p[at + 1] << 16 | (uint32_t)(uint8_t)p[at + 2] << 8 |
         (uint32_t)(uint8_t)p[at + 3];
}

bool readString(const std::string& p, size_t& pos, size_t end, std::string& out)
{
  const size_t nul = p.find('\0', pos);
  // The search runs over the whole packet, so a terminator found beyond this element's end must be
  // rejected.
  if (nul == std::string::npos || nul >= end) return false;
  out = p.substr(pos, nul - pos);
  pos = (nul + 4) & ~(size_t)3;
  return pos <= end;
}

// Messages appended before a malformed element stay in out even though the result is false.
bool decodeRange(const std::string& p, size_t begin, size_t end, std::vector<Decoded>& out, int datagram)
{
  // The explicit length of 8 keeps the terminating NUL in the comparison.
  if (end - begin >= 16 && p.compare(begin, 8, std::string("#bundle\0", 8)) == 0)
  {
    size_t pos = begin + 16;
    while (pos < end)
    {
      if (end - pos < 4) return false;
      const size_t size = rd32(p, pos);
      pos += 4;
      if (size > end - pos || !decodeRange(p, pos, pos + size, out, datagram)) return false;
      pos += size;
    }
    return true;
  }
  size_t pos = begin;
  Decoded d;
  d.datagram = datagram;
  std::string tags;
  // Exactly one argument is accepted, since the tag string must be a comma plus one tag.
  if (!readString(p, pos, end, d.address) || !readString(p, pos, end, tags) || tags.size() != 2 || tags[0] != ',')
    return false;
  d.tag = tags[1];
  if (d.tag == 'f' || d.tag == 'i')
  {
    if (end - pos < 4) return false;
    const uint32_t bits = rd32(p, pos);
    pos += 4;
    if (d.tag == 'f')
      std::memcpy(&d.f, &bits, sizeof(d.f));
    else
      d.i = (int32_t)bits;
  }
  else if (d.tag == 's')
  {
    if (!readString(p, pos, end, d.s)) return false;
  }
  else
    return false;
  // Leftover bytes after the argument make the message malformed.
  if (pos != end) return false;
  out.push_back(d);
  return true;
}
} // namespace

bool decode(const std::string& packet, std::vector<Decoded>& out, int datagram)
{
  return !packet.empty() && packet.size() % 4 == 0 && decodeRange(packet, 0, packet.size(), out, datagram);
}

UdpPeer::UdpPeer(const char* ip, int port)
{
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof(a);
  // getsockname overwrites the address with the bound one, which is how the port the kernel picked
  // for port 0 becomes known.
  if (::bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || ::getsockname(fd, (sockaddr*)&a, &len) != 0)
  {
    ::close(fd);
    fd = -1;
    return;
  }
  boundPort = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer()
{
  if (fd >= 0) ::close(fd);
}

bool UdpPeer::sendTo(int port, const std::string& bytes, const char* ip) const
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&a, sizeof(a)) == (ssize_t)bytes.size();
}

bool UdpPeer::receive(std::string& out, int timeoutMs) const
{
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  // Larger than any IPv4 UDP payload, so no datagram is cut short; an empty datagram still counts
  // as received.
  std::string buffer(65536, '\0');
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return false;
  buffer.resize((size_t)n);
  out = std::move(buffer);
  return true;
}

std::vector<std::string> UdpPeer::takeWaiting() const
{
  std::vector<std::string> out;
  std::string d;
  while (receive(d, 0)) out.push_back(d);
  return out;
}

int freeUdpPort()
{
  UdpPeer probe;
  // The probe's socket closes on return, which frees the port for the caller; the result is 0 if
  // binding failed.
  return probe.port();
}

std::string localNonLoopbackAddress()
{
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next)
  {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

} // namespace sorvane_test::osc
