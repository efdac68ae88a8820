// A scriptable NINJAM server for tests, on 127.0.0.1 with an ephemeral port,
// running on its own thread. It has its own framing, login check and payload
// encryption (OpenSSL directly), so it can judge the client code under test.
//
// Out of the box it behaves like a small room: it sends the auth challenge on
// accept, checks the client's SHA-1 password proof, answers the login, sends
// the tempo, relays channel lists (0x82 -> 0x03), uploads (0x83/0x84 ->
// 0x04/0x05, to the logged-in clients subscribed to that channel) and chat
// between clients, sends keepalives, and records every frame each client sent.
// Tests can switch each of those behaviours off and script any message,
// silence or raw bytes instead.
//
// Threading: every public method may be called from any thread. Send* and the
// other scripting calls are queued and run on the server thread in call order;
// Flush() waits until they ran and their bytes were handed to the kernel.
// Accessors return copies taken under the server's lock. Every Wait* helper
// polls with a bounded timeout and returns false when it ran out. The server
// never drives the client: a test that waits on the server must keep polling
// its client (pass it as `drive`, or poll it in WaitUntil's predicate).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test
{

using NinjamBytes = std::vector<unsigned char>;
using NinjamGuid = std::array<unsigned char, 16>;

// One frame a client sent, as the server read it.
struct NinjamFrame
{
  int type = 0;
  NinjamBytes payload;         // plaintext (the raw bytes when decryption failed)
  unsigned int wire_length = 0; // the header's length field
  bool encrypted = false;      // arrived encrypted and decrypted fine
  bool decrypt_failed = false; // arrived while encryption was on and did not decrypt
  double time = 0.0;           // seconds since the server started
};

// The client's login (0x80) as the server understood it.
struct NinjamLogin
{
  std::string user;
  std::array<unsigned char, 20> proof{};
  unsigned int caps = 0;
  unsigned int version = 0;
  bool proof_ok = false;  // matches the account's password (other_password without an account)
  bool encrypted = false; // the login payload itself was encrypted
};

struct NinjamChannel
{
  int index = 0;
  std::string name;
  int volume = 0;
  int pan = 0;
  int flags = 0;
};

struct NinjamClientInfo
{
  int id = 0;
  bool connected = false;
  bool has_login = false;
  NinjamLogin login;
  bool logged_in = false;
  bool refused = false;
  std::string user;       // the name the server granted
  bool encryption = false; // the server currently encrypts to and decrypts from it
  bool silent = false;
  std::vector<NinjamChannel> channels;             // from its last 0x82
  std::map<std::string, unsigned int> subscriptions; // from its 0x81 messages
  int frame_errors = 0;   // invalid headers (the server closes the client)
  int bad_logins = 0;     // unreadable 0x80 payloads (the server closes the client)
  int decrypt_errors = 0;
  std::array<unsigned char, 8> challenge{};
};

// One record of a 0x03 message.
struct NinjamUserInfo
{
  bool active = true;
  int channel = 0;
  int volume = 0;
  int pan = 0;
  int flags = 0;
  std::string user;
  std::string name;
};

enum class NinjamAuth
{
  Check,     // accept a valid proof (and an accepted licence, when one was offered)
  AcceptAll, // accept every login
  RefuseAll, // refuse every login with refuse_text
  Manual,    // record the login and wait for SendAuthReply
};

struct NinjamServerOptions
{
  // Auth challenge, sent on accept when auto_challenge is set.
  bool auto_challenge = true;
  std::array<unsigned char, 8> challenge{{0x11, 0x22, 0x33, 0x44, 0x00, 0x55, 0x66, 0x77}};
  unsigned int protocol_version = 0x00020000;
  int keepalive = 3;            // seconds: capability bits 8..15 and the server's own keepalive
  bool offer_encryption = false;
  std::string license;          // non-empty: sent with capability bit 0
  unsigned int extra_caps = 0;  // ORed into the capabilities

  // Login.
  NinjamAuth auth = NinjamAuth::Check;
  std::map<std::string, std::string> accounts; // user -> password
  bool allow_anonymous = true;  // users without an account may log in ...
  std::string other_password;   // ... with this password (empty by default)
  std::string refuse_text = "invalid login/password";
  bool confirm_encryption = true; // reply bit 1 when the login came encrypted
  int max_channels = 32;
  std::string granted_name; // reply text on success; empty: the name as given

  // After a successful login.
  bool send_config_on_login = true;
  int bpm = 120;
  int bpi = 16;

  // Room behaviour.
  bool auto_keepalive = true;            // keepalive after `keepalive` s of silence towards a client
  bool relay = true;                     // channel lists, uploads and chat between clients
  bool relay_needs_subscription = true;  // uploads only to clients subscribed to that channel
  bool announce_join_part = false;       // "JOIN"/"PART" chat lines to the others
};


class NinjamServer
{
public:
  using Auth = NinjamAuth;
  using Options = NinjamServerOptions;

  static const int kAllClients = -1; // target of a Send*: every logged-in client

  explicit NinjamServer(Options options = Options());
  ~NinjamServer(); // stops the thread and closes every socket

  NinjamServer(const NinjamServer&) = delete;
  NinjamServer& operator=(const NinjamServer&) = delete;

  bool ok() const { return m_listen_fd >= 0; }
  int port() const { return m_port; }
  std::string address() const; // "127.0.0.1:<port>"

  // Changes options for what happens from now on.
  void UpdateOptions(const std::function<void(Options&)>& change);
  Options GetOptions() const;

  // ---- helpers for building expectations
  static unsigned int Caps(bool license, bool encryption, int keepalive);
  // SHA1(SHA1(user ":" password) + challenge), as the client must send it.
  static std::array<unsigned char, 20> Proof(const std::string& user, const std::string& password,
                                             const std::array<unsigned char, 8>& challenge);
  static std::array<unsigned char, 32> Key(const std::string& password,
                                           const std::array<unsigned char, 8>& challenge);

  // ---- scripting (queued, run on the server thread in order)
  void SendChallenge(int client, const std::array<unsigned char, 8>& challenge, unsigned int caps,
                     unsigned int version, const char* license = nullptr);
  // Encryption follows the login: an encrypted login gets an encrypted reply,
  // and encryption stays on afterwards only when flag has bit 1 and flag is non-zero.
  void SendAuthReply(int client, int flag, const char* text, int max_channels);
  void SendConfig(int client, int bpm, int bpi);
  void SendUserInfo(int client, const std::vector<NinjamUserInfo>& records);
  void SendDownloadBegin(int client, const NinjamGuid& guid, unsigned int estsize,
                         unsigned int fourcc, int channel, const std::string& user);
  void SendDownloadWrite(int client, const NinjamGuid& guid, int flags, const NinjamBytes& data);
  // Exactly the strings given, each with its NUL (the client reads up to five).
  void SendChat(int client, const std::vector<std::string>& parms);
  void SendKeepalive(int client);
  // A frame of any type; the payload is encrypted while encryption is on.
  void SendFrame(int client, int type, const NinjamBytes& payload);
  // Bytes straight onto the wire, no framing or encryption.
  void SendRaw(int client, const NinjamBytes& bytes);
  // A silent client gets nothing automatic (keepalives, relays, config); scripted sends still go.
  void SetSilent(int client, bool silent);
  void SetEncryption(int client, bool on); // switch the server side by hand
  void DisconnectClient(int client);

  // ---- waiting (bounded)
  // `drive`, when given, is called on every round of a wait (on the waiting
  // thread): the place to poll the client under test, e.g. its Run().
  using Drive = std::function<void()>;
  // Waits until the scripting calls made so far ran and their bytes left.
  bool Flush(int timeout_ms = 5000);
  // Waits for the n-th accepted client (1-based); returns its id or -1.
  int WaitForClient(int n = 1, int timeout_ms = 5000, const Drive& drive = nullptr);
  bool WaitForLogin(int client, int timeout_ms = 5000, const Drive& drive = nullptr);    // a 0x80 arrived
  bool WaitForLoggedIn(int client, int timeout_ms = 5000, const Drive& drive = nullptr); // accepted
  bool WaitForDisconnect(int client, int timeout_ms = 5000, const Drive& drive = nullptr);
  // Until `count` frames of `type` (-1: any type) came from the client.
  bool WaitForMessages(int client, int type, size_t count, int timeout_ms = 5000,
                       const Drive& drive = nullptr);
  // Polls pred until it holds. It is called on the waiting thread without the
  // server's lock, so it may drive the client under test (e.g. call its Run)
  // and use the accessors below.
  bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 5000);

  // ---- accessors (copies)
  std::vector<int> ClientIds() const;
  NinjamClientInfo Client(int client) const;
  int ClientByUser(const std::string& user) const; // logged-in client with that name, or -1
  std::vector<NinjamFrame> Received(int client, int type = -1) const;
  size_t CountReceived(int client, int type = -1) const;
  // Chat messages (0xC0) from the client, split into their strings.
  std::vector<std::vector<std::string>> ReceivedChat(int client) const;

private:
  struct Transfer;
  struct Conn;

  void thread_main();
  void post(std::function<void()> fn);
  Conn* find(int id);
  const Conn* find(int id) const;
  std::vector<Conn*> targets(int client);
  void accept_new();
  bool read_from(Conn& c);
  void write_to(Conn& c);
  void handle_frame(Conn& c, int type, NinjamBytes payload, unsigned int wire_len);
  void handle_login(Conn& c, const NinjamBytes& payload, bool already_decrypted);
  void reply_login(Conn& c, int flag, const std::string& text, int maxch);
  void after_login(Conn& c);
  void on_channel_info(Conn& c, const NinjamBytes& p);
  void on_usermask(Conn& c, const NinjamBytes& p);
  void on_upload_begin(Conn& c, const NinjamBytes& p);
  void on_upload_write(Conn& c, const NinjamBytes& p);
  void on_chat(Conn& c, const NinjamBytes& p);
  void send_frame(Conn& c, int type, const NinjamBytes& payload);
  void send_challenge(Conn& c, const std::array<unsigned char, 8>& ch, unsigned int caps,
                      unsigned int version, const char* license);
  void close_conn(Conn& c);
  std::vector<NinjamUserInfo> channel_records(const Conn& c) const;
  double now() const;

  Options m_opt;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  double m_t0 = 0.0;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<std::function<void()>> m_cmds;
  unsigned long m_cmds_posted = 0, m_cmds_done = 0;
  std::map<int, Conn*> m_conns;
  int m_next_id = 1;
  bool m_stop = false;
  unsigned long m_changes = 0;
  std::thread m_thread;
};

} // namespace sorvane_test
