/*
 * Drives a WebSocket connection to a loopback server from raw socket calls. connect makes the
 * socket, handshake writes through sendRaw and reads into buffer through fill, and bytes after the
 * reply head stay there for take, which readLoop uses to cut frames. From startReading until close
 * has joined the thread, buffer belongs to the reader. received and receivedCount are shared under
 * mutex. The order is connect or open, startReading, the waits, then close, after which the client
 * can connect again.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace sorvane_test
{
namespace
{

std::string base64(const unsigned char* data, size_t n)
{
  // Each 3 input bytes, the last group rounded up, give 4 characters, and EVP_EncodeBlock adds a
  // NUL that needs the extra byte: a 16-byte key takes 25 bytes and is cut back to 24.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, (int)n);
  out.resize((size_t)len);
  return out;
}

std::string acceptFor(const std::string& key)
{
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof(digest));
}

std::string lower(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0, because poll takes a negative timeout as no limit at all.
  return left.count() < 0 ? 0 : (int)left.count();
}

} // namespace

WsClient::~WsClient() { close(); }

bool WsClient::connect(int port, int receiveBuffer)
{
  close();
  sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  if (receiveBuffer > 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
  {
    ::close(sock);
    sock = -1;
    return false;
  }
  ended = false;
  code = -1;
  return true;
}

std::vector<std::string> WsClient::pageHeaders(int port, const std::string& origin)
{
  unsigned char raw[16];
  RAND_bytes(raw, sizeof(raw));
  return {"Host: 127.0.0.1:" + std::to_string(port),
          "Upgrade: websocket",
          "Connection: Upgrade",
          "Sec-WebSocket-Key: " + base64(raw, sizeof(raw)),
          "Sec-WebSocket-Version: 13",
          "Origin: " + origin};
}

WsHttpReply WsClient::handshake(const std::vector<std::string>& headerLines, int timeoutMs, const std::string& path)
{
  pendingKey.clear();
  std::string request = "GET " + path + " HTTP/1.1\r\n";
  for (const auto& line : headerLines)
  {
    request += line + "\r\n";
    // The name with its colon is 18 characters long, so the value starts at 18. The line goes out
    // as given; only the copy kept for the accept check loses its leading blanks.
    if (lower(line.substr(0, 18)) == "sec-websocket-key:") pendingKey = line.substr(18);
  }
  while (!pendingKey.empty() && pendingKey[0] == ' ') pendingKey.erase(0, 1);
  request += "\r\n";
  WsHttpReply reply;
  if (!sendRaw(request)) return reply;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(remainingMs(deadline))) return reply;
  // The first frames may have arrived along with the head, so only the head is taken out of
  // buffer.
  reply.head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  if (reply.head.size() > 12 && reply.head.compare(0, 5, "HTTP/") == 0)
    reply.status = std::atoi(reply.head.c_str() + reply.head.find(' ') + 1);
  if (reply.status == 101)
  {
    const std::string want = "sec-websocket-accept: " + lower(acceptFor(pendingKey));
    if (lower(reply.head).find(want) == std::string::npos) reply.status = -1;
  }
  return reply;
}

bool WsClient::open(int port, const std::string& origin, int receiveBuffer)
{
  return connect(port, receiveBuffer) && handshake(pageHeaders(port, origin)).status == 101;
}

bool WsClient::sendRaw(const std::string& bytes)
{
  // Held for the whole loop, since send may take only part of the bytes and another thread's frame
  // must not land in between.
  std::lock_guard<std::mutex> lock(sendMutex);
  size_t off = 0;
  while (off < bytes.size())
  {
    const ssize_t n = ::send(sock, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

bool WsClient::sendFrame(int opcode, const std::string& payload, bool masked, bool fin)
{
  std::string f;
  f += (char)((fin ? 0x80 : 0) | (opcode & 0x0F));
  const unsigned char maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Lengths up to 125 sit in the second byte; 126 and 127 there announce two or eight more bytes,
  // high byte first. 300 goes out as 126, 0x01, 0x2C.
  if (n < 126)
    f += (char)(maskBit | n);
  else if (n <= 0xFFFF)
  {
    f += (char)(maskBit | 126);
    f += (char)(n >> 8);
    f += (char)(n & 0xFF);
  }
  else
  {
    f += (char)(maskBit | 127);
    for (int i = 7; i >= 0; i--) f += (char)((n >> (8 * i)) & 0xFF);
  }
  if (masked)
  {
    unsigned char key[4];
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    std::string body = payload;
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(body[i] ^ key[i % 4]);
    f += body;
  }
  else
    f += payload;
  return sendRaw(f);
}

bool WsClient::fill(int timeoutMs)
{
  if (sock < 0) return false;
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(sock, chunk, sizeof(chunk), 0);
  if (n <= 0)
  {
    // fill returns false for a timeout as well; callers tell the two apart by ended.
    ended = true;
    changed.notify_all();
    return false;
  }
  buffer.append(chunk, (size_t)n);
  return true;
}

bool WsClient::take(size_t n, std::string& out, int timeoutMs)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (buffer.size() < n)
  {
    if (stopReader) return false;
    // Slices of at most 50 ms let stopReader be noticed soon; an empty slice ends the wait only
    // when the connection is over or the deadline has passed. On failure the bytes stay in buffer.
    if (!fill(std::min(remainingMs(deadline), 50)) && (ended || remainingMs(deadline) == 0)) return false;
  }
  out = buffer.substr(0, n);
  buffer.erase(0, n);
  return true;
}

void WsClient::startReading(bool answerPings, bool keepAll)
{
  // Cleared before the thread starts, as close leaves it true and the loop would end at once. One
  // call per connection: assigning over a joinable std::thread terminates the program.
  stopReader = false;
  reader = std::thread([this, answerPings, keepAll] { readLoop(answerPings, keepAll); });
}

void WsClient::readLoop(bool answerPings, bool keepAll)
{
  std::string message;
  bool closeSent = false;
  const int kForever = 1 << 30;
  while (!stopReader && !ended)
  {
    std::string head;
    if (!take(2, head, kForever)) break;
    const auto b0 = (unsigned char)head[0], b1 = (unsigned char)head[1];
    const int opcode = b0 & 0x0F;
    uint64_t len = b1 & 0x7F;
    std::string ext;
    if (len == 126 && take(2, ext, kForever))
      len = ((uint64_t)(unsigned char)ext[0] << 8) | (unsigned char)ext[1];
    else if (len == 127 && take(8, ext, kForever))
    {
      len = 0;
      for (char c : ext) len = (len << 8) | (unsigned char)c;
    }
    std::string key;
    if ((b1 & 0x80) && !take(4, key, kForever)) break;
    std::string payload;
    if (!take((size_t)len, payload, kForever)) break;
    if (!key.empty())
      for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(payload[i] ^ key[i % 4]);

    if (opcode == 0x9)
    {
      pings.fetch_add(1);
      if (answerPings) sendFrame(0xA, payload);
    }
    else if (opcode == 0x8)
    {
      // The code is big-endian, 0x03 0xE8 for 1000; 1005 is RFC 6455's value for a close frame
      // without one. The loop goes on after the answer until the TCP connection ends.
      code = payload.size() >= 2 ? (((unsigned char)payload[0] << 8) | (unsigned char)payload[1]) : 1005;
      if (!closeSent) sendFrame(0x8, payload.substr(0, 2));
      closeSent = true;
    }
    else if (opcode == 0x1 || opcode == 0x0)
    {
      // Fragments gather here until one has the FIN bit; pings in between leave message alone.
      message += payload;
      if (b0 & 0x80)
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!keepAll) received.clear();
        received.push_back(std::move(message));
        receivedCount++;
        message.clear();
        changed.notify_all();
      }
    }
  }
  changed.notify_all();
}

std::vector<std::string> WsClient::texts() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

size_t WsClient::textCount() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return receivedCount;
}

bool WsClient::waitTexts(size_t n, int timeoutMs) const
{
  std::unique_lock<std::mutex> lock(mutex);
  // The count is checked again under the same lock, so n texts that came before the end still give
  // true.
  return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return receivedCount >= n || ended.load(); }) &&
         receivedCount >= n;
}

bool WsClient::waitClosed(int timeoutMs)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A running reader owns buffer and the socket's input, so this thread only waits.
  if (reader.joinable())
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return ended.load(); });
  }
  while (!ended)
  {
    if (remainingMs(deadline) == 0) return false;
    fill(std::min(remainingMs(deadline), 50));
    buffer.clear();
  }
  return true;
}

void WsClient::close()
{
  // shutdown wakes a reader blocked in poll or send, and the join comes before ::close so that the
  // descriptor number cannot be reused while the reader still uses it.
  stopReader = true;
  if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
  if (reader.joinable()) reader.join();
  if (sock >= 0) ::close(sock);
  sock = -1;
  buffer.clear();
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    receivedCount = 0;
  }
}

} // namespace sorvane_test
