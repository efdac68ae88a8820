/*
 * Runs a scripted loopback TCP server on one background thread that cuts client bytes into frames,
 * answers logins and relays channels, uploads and chat between clients. Send calls queue a command
 * through post(); the thread runs commands in order, and they add bytes to each connection's out
 * buffer for write_to to send. One non-recursive mutex guards connections, options and the queue.
 * The thread holds it except while inside poll, so commands and frame handlers run locked and must
 * not call anything that locks again. A closed connection stays in m_conns with fd -1, so what it
 * sent can still be examined.
 */
#include "support/ninjam_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace sorvane_test
{

namespace
{

// ---- wire helpers (deliberately independent of the client's code)

void put32(NinjamBytes& b, unsigned int v)
{
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}
void put16(NinjamBytes& b, unsigned int v)
{
  // Keeps just the low 16 bits, low byte first: 120 becomes 78 00.
  b.push_back((unsigned char)v);
  b.push_back((unsigned char)(v >> 8));
}
void putstr(NinjamBytes& b, const std::string& s)
{
  // The NUL is the only delimiter, so a NUL inside s would make the reader end the string early.
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Does no bounds check: the caller must know that four bytes are readable at p.
unsigned int get32(const unsigned char* p)
{
  return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) |
         ((unsigned int)p[3] << 24);
}
unsigned int get16(const unsigned char* p) { return (unsigned int)p[0] | ((unsigned int)p[1] << 8); }

// Reads a NUL-terminated string at *pos; false when none ends inside.
bool getstr(const NinjamBytes& b, size_t* pos, std::string* out)
{
  if (*pos >= b.size()) return false;
  auto it = std::find(b.begin() + (long)*pos, b.end(), (unsigned char)0);
  if (it == b.end()) return false;
  // The string leaves out its NUL while *pos steps past it: "ab" at 0 moves *pos to 3. A failed
  // read leaves both outputs untouched.
  out->assign(b.begin() + (long)*pos, it);
  *pos = (size_t)(it - b.begin()) + 1;
  return true;
}

// Hashes the parts as if they were one contiguous run of bytes. out must have room for the whole
// digest: 20 bytes for SHA-1, 32 for SHA-256.
bool digest(const EVP_MD* md, const std::vector<NinjamBytes>& parts, unsigned char* out)
{
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const NinjamBytes& p : parts)
    ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1;
  // Also reached when the allocation failed; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The characters only, with no terminating NUL, as the hashes need them.
NinjamBytes bytes(const std::string& s) { return NinjamBytes(s.begin(), s.end()); }

// One-shot AES-256-CBC with padding; key must hold 32 bytes and iv 16.
bool aes(bool enc, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
         size_t n, NinjamBytes* out)
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // Padding adds 1 to 16 bytes, so this is always room enough: 16 bytes of plaintext become 32.
  out->assign(n + 32, 0);
  int l1 = 0, l2 = 0;
  // When decrypting, the final step fails on bad padding, which is how a wrong key usually shows.
  // A wrong key can still pass by chance, so success alone does not prove the key right.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &l1, in, (int)n) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + l1, &l2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok)
    out->resize((size_t)(l1 + l2));
  else
    out->clear();
  return ok;
}

// Output is the IV followed by the ciphertext: 10 plain bytes give 16 + 16 = 32.
bool encrypt(const unsigned char* key, const NinjamBytes& plain, NinjamBytes* out)
{
  unsigned char iv[16];
  // A fresh IV for each message makes equal payloads encrypt differently.
  if (RAND_bytes(iv, 16) != 1) return false;
  NinjamBytes ct;
  if (!aes(true, key, iv, plain.data(), plain.size(), &ct)) return false;
  out->assign(iv, iv + 16);
  out->insert(out->end(), ct.begin(), ct.end());
  return true;
}

bool decrypt(const unsigned char* key, const NinjamBytes& in, NinjamBytes* out)
{
  // The shortest valid input is the IV plus one block, because even empty plaintext is padded to a
  // full block.
  if (in.size() < 32 || in.size() % 16) return false;
  return aes(false, key, in.data(), in.data() + 16, in.size() - 16, out);
}

struct LoginFields
{
  std::array<unsigned char, 20> proof{};
  std::string user;
  unsigned int caps = 0, version = 0;
};

// Layout: 20 bytes of proof, the user name with its NUL, then caps and version of four bytes each.
// Bytes after those are ignored.
bool parse_login(const NinjamBytes& p, LoginFields* f)
{
  if (p.size() <= 20) return false;
  std::copy(p.begin(), p.begin() + 20, f->proof.begin());
  size_t pos = 20;
  // getstr leaves pos at most p.size(), so the subtraction cannot wrap.
  if (!getstr(p, &pos, &f->user) || p.size() - pos < 8) return false;
  f->caps = get32(&p[pos]);
  f->version = get32(&p[pos + 4]);
  return true;
}

// Largest payload length read_from accepts; the 5-byte frame header is not counted in it.
const int kMaxFrame = 16416;

} // namespace

// The recipients are fixed when an upload begins, so its later chunks reach the same clients even
// if subscriptions change meanwhile.
struct NinjamServer::Transfer
{
  std::vector<int> recipients;
};

// Server-side state of one connection. It is freed only in the server's destructor, so a Conn
// pointer stays valid after the socket closes.
struct NinjamServer::Conn
{
  // Set to -1 on closing; loops over m_conns test it before they use the socket.
  int fd = -1;
  NinjamClientInfo info;
  // in holds received bytes not yet cut into frames; out holds framed bytes, already encrypted
  // where that applies, waiting for the socket.
  NinjamBytes in, out;
  std::vector<NinjamFrame> frames;
  // Set when a login decrypts, then used for both directions.
  std::array<unsigned char, 32> key{};
  bool offered_encryption = false;
  bool license_offered = false;
  // Kept apart because an encrypted login turns on decryption of input at once, while output
  // changes only with the reply.
  bool enc_in = false, enc_out = false;
  bool login_encrypted = false;
  std::string password; // of the account that logged in
  // In seconds on the now() scale; the keepalive interval is measured from here.
  double last_send = 0.0;
  std::map<NinjamGuid, Transfer> transfers; // its uploads in flight
};

// ---------------------------------------------------------------------------

NinjamServer::NinjamServer(Options options) : m_opt(std::move(options))
{
  m_t0 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Each early return leaves the thread unstarted, which the destructor allows for by testing
  // joinable() and the descriptors.
  if (::pipe(m_wake) != 0) return;
  // Non-blocking at both ends: the thread can read until the pipe is empty, and a full pipe cannot
  // stall post(). A full pipe already holds bytes that will wake the thread.
  for (int fd : m_wake) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers can run side by side; getsockname below
  // reads back the choice.
  sa.sin_port = 0;
  socklen_t len = sizeof(sa);
  if (::bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, (sockaddr*)&sa, &len) != 0)
  {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  m_listen_fd = fd;
  m_port = ntohs(sa.sin_port);
  // Started last, since the thread uses the pipe, the listening socket and the start time from its
  // first round.
  m_thread = std::thread([this] { thread_main(); });
}

// Order matters: set the stop flag, wake the thread, join it, and only then free connections and
// descriptors, which the thread would otherwise still be using. After the join no lock is needed.
NinjamServer::~NinjamServer()
{
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  if (m_wake[1] >= 0)
  {
    // The byte's value carries nothing; its arrival ends the poll early.
    const char x = 0;
    (void)!::write(m_wake[1], &x, 1);
  }
  if (m_thread.joinable()) m_thread.join();
  for (auto& kv : m_conns)
  {
    if (kv.second->fd >= 0) ::close(kv.second->fd);
    delete kv.second;
  }
  if (m_listen_fd >= 0) ::close(m_listen_fd);
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
}

std::string NinjamServer::address() const { return "127.0.0.1:" + std::to_string(m_port); }

// Seconds since construction on a monotonic clock, so changes to the system time do not disturb
// keepalives.
double NinjamServer::now() const
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() -
         m_t0;
}

void NinjamServer::UpdateOptions(const std::function<void(Options&)>& change)
{
  // change runs with the mutex held, so the server thread sees either none or all of its edits; it
  // must not call members that lock.
  std::lock_guard<std::mutex> lk(m_mu);
  change(m_opt);
}

NinjamServer::Options NinjamServer::GetOptions() const
{
  std::lock_guard<std::mutex> lk(m_mu);
  return m_opt;
}

unsigned int NinjamServer::Caps(bool license, bool encryption, int keepalive)
{
  // Bit 0 is the licence, bit 1 encryption, bits 8 to 15 the keepalive seconds: (true, true, 3)
  // gives 0x303. A keepalive above 255 loses its high bits.
  return (license ? 1u : 0u) | (encryption ? 2u : 0u) | ((unsigned int)(keepalive & 0xff) << 8);
}

// SHA-1 over the inner digest and the challenge, where the inner digest is SHA-1 of
// "user:password". The inner 20 bytes go in raw, not as hex text.
std::array<unsigned char, 20> NinjamServer::Proof(const std::string& user,
                                                  const std::string& password,
                                                  const std::array<unsigned char, 8>& challenge)
{
  unsigned char inner[20];
  std::array<unsigned char, 20> out{};
  digest(EVP_sha1(), {bytes(user), bytes(":"), bytes(password)}, inner);
  digest(EVP_sha1(), {NinjamBytes(inner, inner + 20), NinjamBytes(challenge.begin(), challenge.end())},
         out.data());
  return out;
}

// SHA-256 of password and challenge. The user name plays no part, so a key can be tried before the
// name inside an encrypted login is known.
std::array<unsigned char, 32> NinjamServer::Key(const std::string& password,
                                                const std::array<unsigned char, 8>& challenge)
{
  std::array<unsigned char, 32> out{};
  digest(EVP_sha256(), {bytes(password), NinjamBytes(challenge.begin(), challenge.end())},
         out.data());
  return out;
}

// ---------------------------------------------------------------------------
// Scripting

void NinjamServer::post(std::function<void()> fn)
{
  {
    // Queueing and counting under one lock lets Flush take a count that covers each command
    // already queued.
    std::lock_guard<std::mutex> lk(m_mu);
    m_cmds.push_back(std::move(fn));
    ++m_cmds_posted;
  }
  // Without this byte the command would wait for poll's time-out or other traffic.
  const char x = 1;
  (void)!::write(m_wake[1], &x, 1);
}

// kAllClients means open and logged-in connections, while a single id also matches one that has
// not logged in yet, as challenges and login replies need. The caller must hold m_mu.
std::vector<NinjamServer::Conn*> NinjamServer::targets(int client)
{
  std::vector<Conn*> out;
  if (client == kAllClients)
  {
    for (auto& kv : m_conns)
      if (kv.second->fd >= 0 && kv.second->info.logged_in) out.push_back(kv.second);
  }
  else if (Conn* c = find(client))
  {
    if (c->fd >= 0) out.push_back(c);
  }
  return out;
}

void NinjamServer::SendChallenge(int client, const std::array<unsigned char, 8>& challenge,
                                 unsigned int caps, unsigned int version, const char* license)
{
  const bool has_lic = license != nullptr;
  // Copied because the caller's pointer may be dead when the command runs. The separate flag keeps
  // null apart from "": null leaves the field out, "" sends a lone NUL.
  const std::string lic = has_lic ? license : "";
  post([=] {
    for (Conn* c : targets(client)) send_challenge(*c, challenge, caps, version, has_lic ? lic.c_str() : nullptr);
  });
}

// The scripted counterpart of reply_login. A null text sends the flag byte alone, without name or
// channel limit.
void NinjamServer::SendAuthReply(int client, int flag, const char* text, int max_channels)
{
  const bool has_text = text != nullptr;
  const std::string t = has_text ? text : "";
  post([=] {
    for (Conn* c : targets(client))
    {
      NinjamBytes p;
      p.push_back((unsigned char)flag);
      if (has_text)
      {
        putstr(p, t);
        p.push_back((unsigned char)max_channels);
      }
      c->enc_out = c->login_encrypted;
      send_frame(*c, 0x01, p);
      // Bit 1 of the flag confirms encryption: after an encrypted login, 3 keeps it on both ways
      // and 1 turns it off.
      const bool on = flag != 0 && (flag & 2) && c->login_encrypted;
      c->enc_in = c->enc_out = on;
      c->info.encryption = on;
      if (flag)
      {
        c->info.logged_in = true;
        // A non-empty text becomes the user's name on the server, as a granted name does;
        // otherwise the login name stands.
        c->info.user = has_text && !t.empty() ? t : c->info.login.user;
        after_login(*c);
      }
      else
      {
        c->info.refused = true;
      }
    }
  });
}

void NinjamServer::SendConfig(int client, int bpm, int bpi)
{
  post([=] {
    NinjamBytes p;
    put16(p, (unsigned int)bpm);
    put16(p, (unsigned int)bpi);
    // One plain payload serves each target, because send_frame encrypts a copy under that
    // connection's own key.
    for (Conn* c : targets(client)) send_frame(*c, 0x02, p);
  });
}

// Records follow one another with no count; each takes 6 bytes plus two NUL-terminated strings.
// User "bob" with channel "gtr" takes 6 + 4 + 4 = 14 bytes.
static NinjamBytes userinfo_payload(const std::vector<NinjamUserInfo>& recs)
{
  NinjamBytes p;
  for (const NinjamUserInfo& r : recs)
  {
    p.push_back(r.active ? 1 : 0);
    p.push_back((unsigned char)r.channel);
    // Passing through short keeps the sign in two's complement: -10 is sent as F6 FF.
    put16(p, (unsigned int)(unsigned short)(short)r.volume);
    p.push_back((unsigned char)(signed char)r.pan);
    p.push_back((unsigned char)r.flags);
    putstr(p, r.user);
    putstr(p, r.name);
  }
  return p;
}

void NinjamServer::SendUserInfo(int client, const std::vector<NinjamUserInfo>& records)
{
  const NinjamBytes p = userinfo_payload(records);
  post([=] {
    for (Conn* c : targets(client)) send_frame(*c, 0x03, p);
  });
}

void NinjamServer::SendDownloadBegin(int client, const NinjamGuid& guid, unsigned int estsize,
                                     unsigned int fourcc, int channel, const std::string& user)
{
  // The GUID takes bytes 0 to 15 and the two sizes-of-four fields follow, which puts the channel
  // at byte 24 and the user name after it.
  NinjamBytes p(guid.begin(), guid.end());
  put32(p, estsize);
  put32(p, fourcc);
  p.push_back((unsigned char)channel);
  putstr(p, user);
  post([=] {
    for (Conn* c : targets(client)) send_frame(*c, 0x04, p);
  });
}

void NinjamServer::SendDownloadWrite(int client, const NinjamGuid& guid, int flags,
                                     const NinjamBytes& data)
{
  NinjamBytes p(guid.begin(), guid.end());
  // The flags byte sits at offset 16 and the data runs to the end of the frame, with no length of
  // its own.
  p.push_back((unsigned char)flags);
  p.insert(p.end(), data.begin(), data.end());
  post([=] {
    for (Conn* c : targets(client)) send_frame(*c, 0x05, p);
  });
}

void NinjamServer::SendChat(int client, const std::vector<std::string>& parms)
{
  NinjamBytes p;
  for (const std::string& s : parms) putstr(p, s);
  post([=] {
    for (Conn* c : targets(client)) send_frame(*c, 0xC0, p);
  });
}

// An empty payload is sent unencrypted even on an encrypted connection, so this needs no key.
void NinjamServer::SendKeepalive(int client) { SendFrame(client, 0xFD, {}); }

void NinjamServer::SendFrame(int client, int type, const NinjamBytes& payload)
{
  post([=] {
    for (Conn* c : targets(client)) send_frame(*c, type, payload);
  });
}

// Bypasses framing and encryption, so a test can send split or malformed frames.
void NinjamServer::SendRaw(int client, const NinjamBytes& raw)
{
  post([=] {
    for (Conn* c : targets(client))
    {
      c->out.insert(c->out.end(), raw.begin(), raw.end());
      // Restarts the keepalive clock, which keeps an automatic keepalive out of a half-sent frame
      // until the interval has passed.
      c->last_send = now();
    }
  });
}

// A silent client is still read and recorded but gets no automatic keepalives, post-login data or
// relayed frames. Explicit Send calls and login replies still reach it.
void NinjamServer::SetSilent(int client, bool silent)
{
  post([=] {
    for (Conn* c : targets(client)) c->info.silent = silent;
  });
}

// Switches the server's side only: no frame is sent, the key stays as it is, and bytes already in
// out keep their form.
void NinjamServer::SetEncryption(int client, bool on)
{
  post([=] {
    for (Conn* c : targets(client)) c->enc_in = c->enc_out = c->info.encryption = on;
  });
}

// Closing discards unsent output, so call Flush first when earlier frames must go out.
void NinjamServer::DisconnectClient(int client)
{
  post([=] {
    for (Conn* c : targets(client)) close_conn(*c);
  });
}

// ---------------------------------------------------------------------------
// Waiting and accessors

bool NinjamServer::WaitUntil(const std::function<bool()>& pred, int timeout_ms)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    // pred runs without m_mu held, so it may call the locking accessors or drive the client.
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(m_mu);
    // A round that ends between pred() and this read goes unnoticed here; the 2 ms cap below
    // bounds the delay that causes.
    const unsigned long seen = m_changes;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The cap also keeps pred, and any drive callback in it, running steadily while the server is
    // idle.
    m_cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)),
                    [&] { return m_changes != seen; });
  }
  // One last try after the deadline; the lock has been released by leaving the loop's scope.
  return pred();
}

// True once the commands queued before the call have run and no open connection has unsent bytes.
// The bytes have then reached the socket, but the client need not have read them.
bool NinjamServer::Flush(int timeout_ms)
{
  unsigned long target;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    target = m_cmds_posted;
  }
  return WaitUntil(
    [&] {
      std::lock_guard<std::mutex> lk(m_mu);
      if (m_cmds_done < target) return false;
      for (auto& kv : m_conns)
        if (kv.second->fd >= 0 && !kv.second->out.empty()) return false;
      return true;
    },
    timeout_ms);
}

// Counts from 1 through m_conns, closed connections included. Returns -1 on time-out or when n is
// below 1.
int NinjamServer::WaitForClient(int n, int timeout_ms, const Drive& drive)
{
  int id = -1;
  WaitUntil(
    [&] {
      if (drive) drive();
      std::lock_guard<std::mutex> lk(m_mu);
      if ((int)m_conns.size() < n || n < 1) return false;
      auto it = m_conns.begin();
      std::advance(it, n - 1);
      id = it->first;
      return true;
    },
    timeout_ms);
  return id;
}

// drive is called before each check, outside the lock, so a client without its own thread can make
// progress. This holds for the other waits too.
bool NinjamServer::WaitForLogin(int client, int timeout_ms, const Drive& drive)
{
  return WaitUntil(
    [&] {
      if (drive) drive();
      return Client(client).has_login;
    },
    timeout_ms);
}

bool NinjamServer::WaitForLoggedIn(int client, int timeout_ms, const Drive& drive)
{
  return WaitUntil(
    [&] {
      if (drive) drive();
      return Client(client).logged_in;
    },
    timeout_ms);
}

bool NinjamServer::WaitForDisconnect(int client, int timeout_ms, const Drive& drive)
{
  return WaitUntil(
    [&] {
      if (drive) drive();
      std::lock_guard<std::mutex> lk(m_mu);
      const Conn* c = find(client);
      // An unknown id does not count as disconnected; the wait goes on until it times out.
      return c && c->fd < 0;
    },
    timeout_ms);
}

bool NinjamServer::WaitForMessages(int client, int type, size_t count, int timeout_ms,
                                   const Drive& drive)
{
  return WaitUntil(
    [&] {
      if (drive) drive();
      // Counts from the start of the connection, so frames received before this call count too.
      return CountReceived(client, type) >= count;
    },
    timeout_ms);
}

// The caller must hold m_mu.
NinjamServer::Conn* NinjamServer::find(int id)
{
  auto it = m_conns.find(id);
  return it == m_conns.end() ? nullptr : it->second;
}

const NinjamServer::Conn* NinjamServer::find(int id) const
{
  auto it = m_conns.find(id);
  return it == m_conns.end() ? nullptr : it->second;
}

std::vector<int> NinjamServer::ClientIds() const
{
  std::lock_guard<std::mutex> lk(m_mu);
  std::vector<int> ids;
  for (auto& kv : m_conns) ids.push_back(kv.first);
  return ids;
}

NinjamClientInfo NinjamServer::Client(int client) const
{
  std::lock_guard<std::mutex> lk(m_mu);
  const Conn* c = find(client);
  // A copy, unaffected by later server rounds; an unknown id gives a default-constructed record.
  return c ? c->info : NinjamClientInfo();
}

// Compares the name granted at login, which can differ from the one the client sent, and skips
// closed connections.
int NinjamServer::ClientByUser(const std::string& user) const
{
  std::lock_guard<std::mutex> lk(m_mu);
  for (auto& kv : m_conns)
    if (kv.second->info.logged_in && kv.second->fd >= 0 && kv.second->info.user == user)
      return kv.first;
  return -1;
}

// A negative type matches any frame. Closed connections can be queried as well.
std::vector<NinjamFrame> NinjamServer::Received(int client, int type) const
{
  std::lock_guard<std::mutex> lk(m_mu);
  std::vector<NinjamFrame> out;
  if (const Conn* c = find(client))
    for (const NinjamFrame& f : c->frames)
      if (type < 0 || f.type == type) out.push_back(f);
  return out;
}

size_t NinjamServer::CountReceived(int client, int type) const
{
  std::lock_guard<std::mutex> lk(m_mu);
  size_t n = 0;
  if (const Conn* c = find(client))
    for (const NinjamFrame& f : c->frames)
      if (type < 0 || f.type == type) ++n;
  return n;
}

std::vector<std::vector<std::string>> NinjamServer::ReceivedChat(int client) const
{
  std::vector<std::vector<std::string>> out;
  // Received takes the lock itself, so this method must not hold it.
  for (const NinjamFrame& f : Received(client, 0xC0))
  {
    std::vector<std::string> parms;
    size_t pos = 0;
    std::string s;
    while (parms.size() < 5 && getstr(f.payload, &pos, &s)) parms.push_back(s);
    // Added even when no string could be read, so positions match those in Received for the same
    // type.
    out.push_back(parms);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Server thread

void NinjamServer::thread_main()
{
  std::unique_lock<std::mutex> lk(m_mu);
  while (!m_stop)
  {
    std::vector<pollfd> fds;
    // Slot 0 is the wake pipe, slot 1 the listening socket, and slot i + 2 belongs to order[i].
    fds.push_back({m_wake[0], POLLIN, 0});
    fds.push_back({m_listen_fd, POLLIN, 0});
    std::vector<Conn*> order;
    for (auto& kv : m_conns)
    {
      Conn* c = kv.second;
      if (c->fd < 0) continue;
      short ev = POLLIN;
      // Asked for only with output pending; an idle socket is nearly always writable and would
      // make poll return at once, over and over.
      if (!c->out.empty()) ev |= POLLOUT;
      fds.push_back({c->fd, ev, 0});
      order.push_back(c);
    }
    // Test threads get the mutex while poll sleeps. The pointers in order survive this, as
    // connections are not deleted before the thread is joined.
    lk.unlock();
    ::poll(fds.data(), (nfds_t)fds.size(), 20);
    lk.lock();
    if (m_stop) break;

    if (fds[0].revents & POLLIN)
    {
      char buf[256];
      // Many posts may have left many bytes; any left over would wake the next poll for nothing.
      while (::read(m_wake[0], buf, sizeof(buf)) > 0)
      {
      }
    }
    // Scripted commands, in order.
    std::vector<std::function<void()>> cmds;
    cmds.swap(m_cmds);
    for (auto& fn : cmds)
    {
      fn();
      // Counted after the command has run, so Flush cannot see it as done too early.
      ++m_cmds_done;
    }
    // New connections are not in order and are first read next round, but a challenge queued for
    // them here is written in this one.
    if (fds[1].revents & POLLIN) accept_new();
    for (size_t i = 0; i < order.size(); ++i)
    {
      Conn* c = order[i];
      // A command, or an earlier connection's frames, may have closed this one since poll
      // returned.
      if (c->fd < 0) continue;
      // Hang-ups and errors go through read_from too, so data that arrived before the close is
      // still handled.
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))
        if (!read_from(*c)) continue;
    }
    // Keepalives towards quiet clients.
    const double t = now();
    // Zero or a negative setting falls back to 3 seconds.
    const int ka = m_opt.keepalive > 0 ? m_opt.keepalive : 3;
    for (auto& kv : m_conns)
    {
      Conn* c = kv.second;
      if (c->fd < 0 || c->info.silent || !m_opt.auto_keepalive) continue;
      if (t - c->last_send > ka) send_frame(*c, 0xFD, {});
    }
    // Comes last so that output queued in this round leaves in this round. If a failed write
    // closes a connection, notices to clients already passed wait for the next round.
    for (auto& kv : m_conns)
      if (kv.second->fd >= 0 && !kv.second->out.empty()) write_to(*kv.second);
    // Advances each round, even an idle one, so waiters are woken at least about as often as poll
    // times out.
    ++m_changes;
    m_cv.notify_all();
  }
}

void NinjamServer::accept_new()
{
  for (;;)
  {
    const int fd = ::accept(m_listen_fd, nullptr, nullptr);
    // With the listener non-blocking, this is the normal exit once no connection is waiting.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Sends small frames at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Conn* c = new Conn;
    c->fd = fd;
    // Ids are not reused, so one held by a test keeps meaning the same connection after it closes.
    c->info.id = m_next_id++;
    c->info.connected = true;
    c->last_send = now();
    m_conns[c->info.id] = c;
    if (m_opt.auto_challenge)
    {
      // extra_caps can only add bits to those the options produce, not clear them.
      const unsigned int caps =
        Caps(!m_opt.license.empty(), m_opt.offer_encryption, m_opt.keepalive) | m_opt.extra_caps;
      send_challenge(*c, m_opt.challenge, caps, m_opt.protocol_version,
                     m_opt.license.empty() ? nullptr : m_opt.license.c_str());
    }
  }
}

void NinjamServer::send_challenge(Conn& c, const std::array<unsigned char, 8>& ch,
                                  unsigned int caps, unsigned int version, const char* license)
{
  NinjamBytes p(ch.begin(), ch.end());
  put32(p, caps);
  put32(p, version);
  if (license) putstr(p, license);
  // Login proof and key are both derived from this value, so a second challenge replaces the first
  // for a login still to come.
  c.info.challenge = ch;
  // Taken from the caps really sent, so scripted challenges steer the login handling as automatic
  // ones do.
  c.offered_encryption = (caps & 2) != 0;
  c.license_offered = (caps & 1) != 0;
  send_frame(c, 0x00, p);
}

// Only appends to out; write_to does the sending. Encryption happens here, so later changes to
// enc_out do not affect frames already queued.
void NinjamServer::send_frame(Conn& c, int type, const NinjamBytes& payload)
{
  NinjamBytes body = payload;
  if (c.enc_out && !payload.empty())
  {
    if (!encrypt(c.key.data(), payload, &body)) return;
  }
  c.out.push_back((unsigned char)type);
  // The length is that of the encrypted body: a 10-byte payload is announced as 32.
  put32(c.out, (unsigned int)body.size());
  c.out.insert(c.out.end(), body.begin(), body.end());
  c.last_send = now();
}

void NinjamServer::write_to(Conn& c)
{
  while (!c.out.empty())
  {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0)
    {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    // The socket is full: the rest stays in out, and the next round asks poll for writability.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    close_conn(c);
    return;
  }
}

void NinjamServer::close_conn(Conn& c)
{
  // Makes a second close harmless, so leaving clients are announced once.
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  c.info.connected = false;
  c.out.clear();
  // logged_in stays true after closing, which is why other loops test fd as well.
  if (c.info.logged_in && m_opt.relay)
  {
    std::vector<NinjamUserInfo> gone;
    for (const NinjamChannel& ch : c.info.channels)
      gone.push_back({false, ch.index, 0, 0, 0, c.info.user, ch.name});
    for (auto& kv : m_conns)
    {
      Conn* o = kv.second;
      if (o == &c || o->fd < 0 || !o->info.logged_in || o->info.silent) continue;
      // Channel removals go out before the PART message.
      if (!gone.empty()) send_frame(*o, 0x03, userinfo_payload(gone));
      if (m_opt.announce_join_part)
      {
        NinjamBytes p;
        putstr(p, "PART");
        putstr(p, c.info.user);
        send_frame(*o, 0xC0, p);
      }
    }
  }
}

// Returns false once the connection is closed.
bool NinjamServer::read_from(Conn& c)
{
  unsigned char buf[65536];
  bool eof = false;
  for (;;)
  {
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0)
    {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    eof = true; // closed or reset: handle what arrived, then close
    break;
  }
  // A header is one type byte and four length bytes. fd is tested again because handling a frame
  // can close the connection, and the remaining input is then left alone.
  while (c.in.size() >= 5 && c.fd >= 0)
  {
    const unsigned int len = get32(&c.in[1]);
    // Checked before waiting for the body, so an impossible length ends the connection instead of
    // stalling it.
    if (c.in[0] == 0xFF || (len & 0x80000000u) || len > (unsigned)kMaxFrame)
    {
      ++c.info.frame_errors;
      close_conn(c);
      return false;
    }
    // The rest is still on its way: a length of 100 needs 105 bytes in the buffer.
    if (c.in.size() < 5 + len) break;
    const int type = c.in[0];
    NinjamBytes payload(c.in.begin() + 5, c.in.begin() + 5 + len);
    c.in.erase(c.in.begin(), c.in.begin() + 5 + len);
    handle_frame(c, type, std::move(payload), len);
  }
  if (eof) close_conn(c);
  return c.fd >= 0;
}

void NinjamServer::handle_frame(Conn& c, int type, NinjamBytes payload, unsigned int wire_len)
{
  NinjamFrame f;
  f.type = type;
  // The length as received, so for an encrypted frame it exceeds the stored plaintext's.
  f.wire_length = wire_len;
  f.time = now();

  // The login may arrive encrypted under a key only its password gives.
  if (type == 0x80 && !c.info.has_login)
  {
    bool decrypted = false;
    NinjamBytes plain;
    if (c.offered_encryption)
    {
      // The user name is inside the ciphertext, so each known password has to be tried; the set
      // tries a shared one only once.
      std::set<std::string> candidates;
      for (auto& kv : m_opt.accounts)
        if (!kv.second.empty()) candidates.insert(kv.second);
      if (m_opt.allow_anonymous && !m_opt.other_password.empty()) candidates.insert(m_opt.other_password);
      for (const std::string& pw : candidates)
      {
        const auto key = Key(pw, c.info.challenge);
        LoginFields lf;
        // Parsing as well weeds out a wrong key whose padding happened to be valid.
        if (decrypt(key.data(), payload, &plain) && parse_login(plain, &lf))
        {
          // Only the password that belongs to the name inside counts.
          auto it = m_opt.accounts.find(lf.user);
          // With alice using "a" and bob "b", a login naming bob but encrypted under "a" is passed
          // over.
          const bool mine = it != m_opt.accounts.end() ? it->second == pw
                                                       : m_opt.allow_anonymous && m_opt.other_password == pw;
          if (mine)
          {
            c.key = key;
            decrypted = true;
            break;
          }
        }
      }
    }
    bool unreadable = false;
    // Only sizes that decrypt could accept are in doubt; anything else is taken as plain.
    if (!decrypted && c.offered_encryption && payload.size() >= 32 && payload.size() % 16 == 0)
    {
      // Could be ciphertext under a password we do not know. Take it as a
      // plain login only when it looks exactly like one, so that random
      // ciphertext is not mistaken for a login now and then.
      LoginFields lf;
      // A plain login for "bob" is 20 + 3 + 1 + 8 = 32 bytes, a possible ciphertext size, so the
      // exact length and the version's upper half must decide.
      const bool plain_ok = parse_login(payload, &lf) &&
                            payload.size() == 20 + lf.user.size() + 1 + 8 && (lf.version >> 16) == 2;
      unreadable = !plain_ok;
    }
    f.encrypted = decrypted;
    f.payload = decrypted ? plain : payload;
    // Recorded before handle_login, which may close the connection; the frame keeps the received
    // bytes even when unreadable.
    c.frames.push_back(f);
    // An empty payload makes parse_login fail, which sends unreadable logins down the malformed
    // path.
    handle_login(c, unreadable ? NinjamBytes() : f.payload, decrypted);
    return;
  }

  // Empty payloads travel in the clear, matching send_frame.
  if (c.enc_in && !payload.empty())
  {
    NinjamBytes plain;
    if (decrypt(c.key.data(), payload, &plain))
    {
      f.encrypted = true;
      f.payload = std::move(plain);
    }
    else
    {
      f.decrypt_failed = true;
      f.payload = std::move(payload);
      // Counted and recorded but not acted on; the connection stays open.
      ++c.info.decrypt_errors;
      c.frames.push_back(f);
      return;
    }
  }
  else
  {
    f.payload = std::move(payload);
  }
  c.frames.push_back(f);
  // Refers into c.frames, so the handlers below must not append to that vector while using p.
  const NinjamBytes& p = c.frames.back().payload;
  // Frames sent before login are recorded without effect.
  if (!c.info.logged_in) return;
  switch (type)
  {
  case 0x81: on_usermask(c, p); break;
  case 0x82: on_channel_info(c, p); break;
  case 0x83: on_upload_begin(c, p); break;
  case 0x84: on_upload_write(c, p); break;
  case 0xC0: on_chat(c, p); break;
  default: break;
  }
}

void NinjamServer::handle_login(Conn& c, const NinjamBytes& payload, bool encrypted)
{
  LoginFields lf;
  if (!parse_login(payload, &lf))
  {
    // Recorded, but unreadable (malformed, or encrypted under a password we
    // do not know): drop the client rather than leave it waiting.
    ++c.info.bad_logins;
    close_conn(c);
    return;
  }
  // From now on another 0x80 frame is handled like any other type: recorded and ignored.
  c.info.has_login = true;
  c.info.login.user = lf.user;
  c.info.login.proof = lf.proof;
  c.info.login.caps = lf.caps;
  c.info.login.version = lf.version;
  c.info.login.encrypted = encrypted;
  c.login_encrypted = encrypted;
  // The client encrypts from its login on; follow it until the reply decides.
  c.enc_in = encrypted;

  auto it = m_opt.accounts.find(lf.user);
  const bool known = it != m_opt.accounts.end();
  // Names without an account are measured against other_password.
  const std::string pw = known ? it->second : m_opt.other_password;
  c.password = pw;
  // Worked out whatever the auth mode, so tests can inspect it even when the mode ignores it.
  c.info.login.proof_ok = (known || m_opt.allow_anonymous) && Proof(lf.user, pw, c.info.challenge) == lf.proof;

  switch (m_opt.auth)
  {
  // The client waits until the test calls SendAuthReply.
  case Auth::Manual: return;
  case Auth::RefuseAll: reply_login(c, 0, m_opt.refuse_text, 0); return;
  case Auth::AcceptAll: break;
  case Auth::Check:
    if (!c.info.login.proof_ok)
    {
      reply_login(c, 0, m_opt.refuse_text, 0);
      return;
    }
    // Matters only if a licence was offered; bit 0 of the client's caps is its acceptance. A wrong
    // proof is refused first, with refuse_text.
    if (c.license_offered && !(lf.caps & 1))
    {
      reply_login(c, 0, "license not accepted", 0);
      return;
    }
    break;
  }
  // Gives 1 for a plain login and 3 for an encrypted one when confirm_encryption is set.
  const int flag = 1 | (encrypted && m_opt.confirm_encryption ? 2 : 0);
  reply_login(c, flag, m_opt.granted_name.empty() ? lf.user : m_opt.granted_name, m_opt.max_channels);
}

void NinjamServer::reply_login(Conn& c, int flag, const std::string& text, int maxch)
{
  NinjamBytes p;
  p.push_back((unsigned char)flag);
  putstr(p, text);
  p.push_back((unsigned char)maxch);
  c.enc_out = c.login_encrypted; // the reply travels as the login did
  // Encrypted as it is queued, so the flag changes below do not alter it.
  send_frame(c, 0x01, p);
  // Encryption stays only when the reply confirmed it.
  const bool on = flag != 0 && (flag & 2) && c.login_encrypted;
  c.enc_in = c.enc_out = c.info.encryption = on;
  if (flag)
  {
    c.info.logged_in = true;
    c.info.user = text.empty() ? c.info.login.user : text;
    after_login(c);
  }
  else
  {
    // A refusal leaves the socket open; closing is left to the client or DisconnectClient.
    c.info.refused = true;
  }
}

std::vector<NinjamUserInfo> NinjamServer::channel_records(const Conn& c) const
{
  std::vector<NinjamUserInfo> recs;
  for (const NinjamChannel& ch : c.info.channels)
    recs.push_back({true, ch.index, ch.volume, ch.pan, ch.flags, c.info.user, ch.name});
  return recs;
}

// Runs after the reply is queued, so the client sees the reply, then the config, then the others'
// channels.
void NinjamServer::after_login(Conn& c)
{
  if (c.info.silent) return;
  if (m_opt.send_config_on_login)
  {
    NinjamBytes p;
    put16(p, (unsigned int)m_opt.bpm);
    put16(p, (unsigned int)m_opt.bpi);
    send_frame(c, 0x02, p);
  }
  if (!m_opt.relay) return;
  std::vector<NinjamUserInfo> others;
  for (auto& kv : m_conns)
  {
    Conn* o = kv.second;
    if (o == &c || o->fd < 0 || !o->info.logged_in) continue;
    // A silent user's channels are still listed to the newcomer, though that user gets no JOIN.
    for (const NinjamUserInfo& r : channel_records(*o)) others.push_back(r);
    if (m_opt.announce_join_part && !o->info.silent)
    {
      NinjamBytes p;
      putstr(p, "JOIN");
      putstr(p, c.info.user);
      send_frame(*o, 0xC0, p);
    }
  }
  if (!others.empty()) send_frame(c, 0x03, userinfo_payload(others));
}

void NinjamServer::on_channel_info(Conn& c, const NinjamBytes& p)
{
  if (p.size() < 2) return;
  // Bytes of parameters after each name. Larger sizes have their extra bytes skipped; smaller ones
  // leave the remaining fields at their defaults.
  const size_t psize = get16(&p[0]);
  std::vector<NinjamChannel> chans;
  size_t pos = 2;
  for (int idx = 0; pos < p.size(); ++idx)
  {
    std::string name;
    if (!getstr(p, &pos, &name) || p.size() - pos < psize) break;
    NinjamChannel ch;
    ch.index = idx;
    ch.name = name;
    if (psize >= 2) ch.volume = (short)get16(&p[pos]);
    if (psize >= 3) ch.pan = (signed char)p[pos + 2];
    if (psize >= 4) ch.flags = p[pos + 3];
    pos += psize;
    // The entry is dropped but its index is used up: if the second of three has 0x80, channels 0
    // and 2 remain.
    if (!(ch.flags & 0x80)) chans.push_back(ch);
  }
  std::vector<NinjamUserInfo> recs;
  for (const NinjamChannel& old : c.info.channels)
  {
    // Going from channels 0, 1, 2 to 0, 2 yields an inactive record for 1, then active ones for 0
    // and 2.
    const bool kept = std::any_of(chans.begin(), chans.end(),
                                  [&](const NinjamChannel& n) { return n.index == old.index; });
    if (!kept) recs.push_back({false, old.index, 0, 0, 0, c.info.user, old.name});
  }
  // Must follow the comparison with the old list and precede channel_records, which reads the new
  // one.
  c.info.channels = chans;
  for (const NinjamUserInfo& r : channel_records(c)) recs.push_back(r);
  if (!m_opt.relay || recs.empty()) return;
  const NinjamBytes out = userinfo_payload(recs);
  for (auto& kv : m_conns)
  {
    Conn* o = kv.second;
    if (o == &c || o->fd < 0 || !o->info.logged_in || o->info.silent) continue;
    send_frame(*o, 0x03, out);
  }
}

void NinjamServer::on_usermask(Conn& c, const NinjamBytes& p)
{
  size_t pos = 0;
  while (pos < p.size())
  {
    std::string user;
    if (!getstr(p, &pos, &user) || p.size() - pos < 4) break;
    // Replaces that user's earlier mask; users not named keep theirs. Bit n stands for channel n.
    c.info.subscriptions[user] = get32(&p[pos]);
    pos += 4;
  }
}

void NinjamServer::on_upload_begin(Conn& c, const NinjamBytes& p)
{
  if (p.size() < 25 || !m_opt.relay) return;
  NinjamGuid guid;
  std::copy(p.begin(), p.begin() + 16, guid.begin());
  const int ch = p[24];
  Transfer t;
  // The first 25 bytes pass through unchanged and the sender's name is added, giving the layout
  // SendDownloadBegin uses.
  NinjamBytes out(p.begin(), p.begin() + 25);
  putstr(out, c.info.user);
  for (auto& kv : m_conns)
  {
    Conn* o = kv.second;
    if (o == &c || o->fd < 0 || !o->info.logged_in || o->info.silent) continue;
    if (m_opt.relay_needs_subscription)
    {
      auto it = o->info.subscriptions.find(c.info.user);
      // The mask has 32 bits, so higher channels cannot be subscribed and must not reach the
      // shift. Mask 5 lets channels 0 and 2 through.
      if (it == o->info.subscriptions.end() || ch >= 32 || !(it->second & (1u << ch))) continue;
    }
    send_frame(*o, 0x04, out);
    t.recipients.push_back(o->info.id);
  }
  const bool zero = std::all_of(guid.begin(), guid.end(), [](unsigned char b) { return b == 0; });
  // With an all-zero GUID the begin is relayed but no transfer is kept, so writes under it are
  // dropped.
  if (!zero) c.transfers[guid] = t;
}

void NinjamServer::on_upload_write(Conn& c, const NinjamBytes& p)
{
  if (p.size() < 17 || !m_opt.relay) return;
  NinjamGuid guid;
  std::copy(p.begin(), p.begin() + 16, guid.begin());
  auto it = c.transfers.find(guid);
  // No upload was begun under this GUID, or it has already ended.
  if (it == c.transfers.end()) return;
  for (int id : it->second.recipients)
  {
    Conn* o = find(id);
    // A recipient may have left or been silenced since the upload began.
    if (o && o->fd >= 0 && !o->info.silent) send_frame(*o, 0x05, p);
  }
  // Bit 0 of the flags marks the last chunk, which is relayed before the transfer is forgotten.
  if (p[16] & 1) c.transfers.erase(it);
}

// Rewrites a command with the sender's name as second string, so a client cannot speak as another:
// bob's {"MSG", "hi"} goes out as {"MSG", "bob", "hi"}. Unknown commands are ignored.
void NinjamServer::on_chat(Conn& c, const NinjamBytes& p)
{
  if (!m_opt.relay) return;
  std::vector<std::string> parms;
  size_t pos = 0;
  std::string s;
  while (parms.size() < 5 && getstr(p, &pos, &s)) parms.push_back(s);
  if (parms.empty()) return;
  auto send_to = [&](Conn& o, const std::vector<std::string>& v) {
    NinjamBytes out;
    for (const std::string& x : v) putstr(out, x);
    send_frame(o, 0xC0, out);
  };
  auto everyone = [&](bool include_sender, const std::vector<std::string>& v) {
    for (auto& kv : m_conns)
    {
      Conn* o = kv.second;
      if (o->fd < 0 || !o->info.logged_in || o->info.silent) continue;
      if (o == &c && !include_sender) continue;
      send_to(*o, v);
    }
  };
  const std::string& cmd = parms[0];
  // A missing argument becomes an empty string, so the outgoing message keeps its number of
  // fields.
  auto arg = [&](size_t i) { return i < parms.size() ? parms[i] : std::string(); };
  if (cmd == "MSG")
    everyone(true, {"MSG", c.info.user, arg(1)});
  else if (cmd == "TOPIC")
    everyone(true, {"TOPIC", c.info.user, arg(1)});
  else if (cmd == "PRIVMSG")
  {
    // Goes to each open connection with that name; if there is none, the sender is not told.
    for (auto& kv : m_conns)
    {
      Conn* o = kv.second;
      if (o->fd >= 0 && o->info.logged_in && !o->info.silent && o->info.user == arg(1))
        send_to(*o, {"PRIVMSG", c.info.user, arg(2)});
    }
  }
  else if (cmd == "SESSION")
    everyone(false, {"SESSION", c.info.user, arg(1), arg(2), arg(3)});
}

} // namespace sorvane_test
