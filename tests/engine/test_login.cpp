// Connecting and logging in against the loopback NINJAM server: the address,
// the password proof, payload encryption, licence, refusals and the mapping
// of connection failures to the engine status.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/njclient.h"
#include "net/connection.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"

using sorvane_test::NinjamServer;
using sorvane_test::SessionDriver;

namespace
{

// Logs an NJClient in to a loopback server and checks both ends: the client's status and fields,
// and what the server recorded. A test usually sets the server options, starts it, connects, and
// pumps the driver until a status or a server-side event appears; the client makes no progress
// between pumps. GetStatus() gives 1 while connecting, 0 once logged in, -1 when no connection
// came about, -2 when the login failed and -3 when disconnected. The finer m_status codes 1000,
// 1001 and 1002 stand behind the three failures.
class LoginTest : public ::testing::Test
{
protected:
  // May be called again within a test: the new server is built before the old one is destroyed.
  // The ASSERT leaves only this helper, so the calling test carries on after a failure.
  void StartServer(NinjamServer::Options o = NinjamServer::Options())
  {
    server = std::make_unique<NinjamServer>(o);
    ASSERT_TRUE(server->ok());
  }
  // Needs StartServer() first, since the address comes from the server object. It only begins the
  // attempt; the login itself happens while the driver is pumped.
  void Connect(const std::string& user, const std::string& pw)
  {
    client->Connect(server->address().c_str(), user.c_str(), pw.c_str());
  }
  bool PumpUntilStatus(int status, int timeout_ms = 5000)
  {
    return driver.PumpUntil([&] { return client->GetStatus() == status; }, timeout_ms);
  }
  // The client only moves while it is pumped, so wait on the server that way.
  int PumpForClient(size_t n = 1)
  {
    // Ids are listed in order of connection, so n picks the nth client since this server started.
    // A time-out gives -1, which callers should check before using the id.
    if (!driver.PumpUntil([&] { return server->ClientIds().size() >= n; })) return -1;
    return server->ClientIds()[n - 1];
  }
  bool PumpForLogin(int id)
  {
    return driver.PumpUntil([&] { return server->Client(id).has_login; });
  }
  bool PumpForMessages(int id, int type, size_t count)
  {
    // The count covers the whole connection and may exceed the number asked for, so this waits for
    // at least that many messages, not for new ones.
    return driver.PumpUntil([&] { return server->CountReceived(id, type) >= count; });
  }
  // Runs before the members are destroyed, so the client leaves while the server still exists.
  // Tests that have already disconnected simply do it twice.
  void TearDown() override
  {
    client->Disconnect();
  }

  std::unique_ptr<NinjamServer> server;
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  // Must stay declared after client: members are initialised in order, and this one takes the
  // client's raw pointer.
  SessionDriver driver{client.get()};
};

// A port on 127.0.0.1 with nothing listening.
int closedPort()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname() then reads back. The socket
  // never listens and is closed, so a connection to that port is refused.
  a.sin_port = 0;
  bind(s, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, (sockaddr*)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST_F(LoginTest, AddressPortDefaultsTo2049)
{
  struct Case
  {
    const char* suffix;
    // A port that is missing, zero, not a number or too large for 16 bits falls back to 2049; only
    // ":2050" is taken as given.
    int port;
  } cases[] = {{"", 2049}, {":0", 2049}, {":", 2049}, {":2050", 2050}, {":x", 2049}, {":99999", 2049}};
  for (const Case& c : cases)
  {
    std::string addr = std::string("127.0.0.1") + c.suffix;
    client->Connect(addr.c_str(), "u", "");
    ASSERT_NE(client->m_netcon, nullptr);
    ASSERT_NE(client->m_netcon->GetConnection(), nullptr);
    // No server is needed, because the port is already set on the connection when Connect()
    // returns.
    EXPECT_EQ(client->m_netcon->GetConnection()->get_remote_port(), c.port) << addr;
    // The host name keeps the text as it was passed in, suffix included, not the resolved port.
    EXPECT_STREQ(client->GetHostName(), addr.c_str());
    EXPECT_EQ(client->m_cached_status.load(), 1);
    EXPECT_EQ(client->GetStatus(), 1);
    client->Disconnect();
    EXPECT_EQ(client->m_cached_status.load(), -3);
  }
}

TEST_F(LoginTest, EmptyAddressFailsAsCannotConnect)
{
  testing::internal::CaptureStderr();
  client->Connect(nullptr, nullptr, nullptr);
  EXPECT_TRUE(PumpUntilStatus(-1));
  client->Disconnect();
  // A port without a host counts as an empty address too.
  client->Connect(":2049", "u", "p");
  EXPECT_TRUE(PumpUntilStatus(-1));
  testing::internal::GetCapturedStderr();
}

TEST_F(LoginTest, SendsProofUserAndVersionAndLogsIn)
{
  NinjamServer::Options o;
  o.accounts["alice"] = "secret";
  // The same 7 is expected below in the client's own field and in the connection's keepalive, so
  // it has to be passed on to both.
  o.keepalive = 7;
  StartServer(o);
  Connect("alice", "secret");
  ASSERT_TRUE(PumpUntilStatus(0));
  const int id = server->ClientIds().at(0);
  auto info = server->Client(id);
  EXPECT_TRUE(info.login.proof_ok);
  EXPECT_EQ(info.login.user, "alice");
  EXPECT_EQ(info.login.version, 0x00020000u);
  // Neither a licence nor encryption is on offer here, so no capability bit may be set.
  EXPECT_EQ(info.login.caps, 0u);
  // The proof depends on the user, the password and the server's challenge, so the expected value
  // is computed from the same three.
  EXPECT_EQ(info.login.proof, NinjamServer::Proof("alice", "secret", o.challenge));
  EXPECT_FALSE(info.login.encrypted);
  EXPECT_EQ(client->m_cached_status.load(), 0);
  EXPECT_EQ(client->m_server_keepalive_secs, 7);
  EXPECT_EQ(client->m_netcon->m_keepalive, 7);
  EXPECT_EQ(memcmp(client->m_auth_challenge, o.challenge.data(), 8), 0);
  EXPECT_EQ(client->m_auth_pending, 0);
  // The channel list follows the login at once.
  EXPECT_TRUE(PumpForMessages(id, MESSAGE_CLIENT_SET_CHANNEL_INFO, 1));
}

TEST_F(LoginTest, WrongPasswordIsRefusedWithServerText)
{
  NinjamServer::Options o;
  o.accounts["alice"] = "secret";
  o.refuse_text = "nope";
  StartServer(o);
  Connect("alice", "wrong");
  ASSERT_TRUE(PumpUntilStatus(-2));
  EXPECT_STREQ(client->GetErrorStr(), "nope");
  // The internal code and the public status differ: 1001 is what GetStatus() reports as -2.
  EXPECT_EQ(client->m_status, 1001);
  // The refusal stands on later passes too.
  driver.PumpFor(30);
  EXPECT_EQ(client->GetStatus(), -2);
  EXPECT_EQ(client->m_cached_status.load(), -2);
}

TEST_F(LoginTest, RefusalWithoutTextLeavesNoErrorText)
{
  NinjamServer::Options o;
  // With Manual the server sends no reply of its own, so the test decides when the answer comes
  // and what it holds.
  o.auth = NinjamServer::Auth::Manual;
  StartServer(o);
  Connect("bob", "");
  const int id = PumpForClient();
  ASSERT_TRUE(PumpForLogin(id));
  server->SendAuthReply(id, 0, nullptr, 0);
  ASSERT_TRUE(PumpUntilStatus(-2));
  EXPECT_STREQ(client->GetErrorStr(), "");
}

TEST_F(LoginTest, ProtocolVersionRange)
{
  struct Case
  {
    unsigned int version;
    // The rows sit on the edges of the range: 0x00020000 to 0x0002FFFE is accepted, and the values
    // just below and just above are refused.
    bool accepted;
  } cases[] = {{0x00020000, true}, {0x0002FFFE, true}, {0x0001FFFF, false}, {0x0002FFFF, false}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.version);
    NinjamServer::Options o;
    o.protocol_version = c.version;
    StartServer(o);
    Connect("carol", "");
    if (c.accepted)
    {
      ASSERT_TRUE(PumpUntilStatus(0));
    }
    else
    {
      ASSERT_TRUE(PumpUntilStatus(-2));
      EXPECT_STREQ(client->GetErrorStr(), "server is incorrect protocol version");
      // The version is checked before the login is sent, so a refused server never receives the
      // user name or the proof.
      EXPECT_EQ(server->CountReceived(server->ClientIds().at(0), MESSAGE_CLIENT_AUTH_USER), 0u);
    }
    client->Disconnect();
  }
}

// Encryption is used only when the server offers it and the login carries a
// password; it stays on only when the server's reply confirms it.
TEST_F(LoginTest, PayloadEncryptionRules)
{
  struct Case
  {
    const char* name;
    bool offer;
    const char* password;
    bool confirm;
    // The login and the later traffic have separate expectations because of the third row: that
    // login goes out encrypted, but the reply does not confirm it, so what follows is plain.
    bool login_encrypted;
    bool later_encrypted;
  } cases[] = {
    {"offered, password, confirmed", true, "pw", true, true, true},
    {"offered, empty password", true, "", true, false, false},
    {"offered, password, not confirmed", true, "pw", false, true, false},
    {"not offered, password", false, "pw", true, false, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NinjamServer::Options o;
    o.offer_encryption = c.offer;
    o.confirm_encryption = c.confirm;
    o.accounts["dave"] = c.password;
    StartServer(o);
    Connect("dave", c.password);
    ASSERT_TRUE(PumpUntilStatus(0));
    const int id = server->ClientIds().at(0);
    auto info = server->Client(id);
    EXPECT_TRUE(info.login.proof_ok);
    EXPECT_EQ(info.login.encrypted, c.login_encrypted);
    // Bit 4 of the capabilities tells the server that the client is using encryption, so it must
    // agree with how the login was sent.
    EXPECT_EQ((info.login.caps & 4u) != 0, c.login_encrypted);
    EXPECT_EQ(client->m_netcon->m_encryption_on != 0, c.later_encrypted);

    // Something sent after the reply: the channel list and a chat line.
    client->ChatMessage_Send("MSG", "hello");
    ASSERT_TRUE(PumpForMessages(id, MESSAGE_CHAT_MESSAGE, 1));
    ASSERT_TRUE(PumpForMessages(id, MESSAGE_CLIENT_SET_CHANNEL_INFO, 1));
    for (int type : {MESSAGE_CHAT_MESSAGE, MESSAGE_CLIENT_SET_CHANNEL_INFO})
    {
      for (const auto& f : server->Received(id, type))
      {
        EXPECT_FALSE(f.decrypt_failed);
        // An empty payload (no local channels to list) travels as it is.
        EXPECT_EQ(f.encrypted, c.later_encrypted && !f.payload.empty()) << type;
      }
    }
    // Covers the whole connection, so a switch at the wrong moment on the client's side would show
    // here even if the two message types above look right.
    EXPECT_EQ(server->Client(id).decrypt_errors, 0);
    EXPECT_EQ(client->GetStatus(), 0);
    // Also covers the third row, where a key was in use for the login and has to be wiped once the
    // reply leaves encryption off.
    if (!c.later_encrypted)
    {
      static const unsigned char zero[32] = {};
      EXPECT_EQ(memcmp(client->m_netcon->m_encryption_key, zero, 32), 0);
    }
    client->Disconnect();
  }
}

// Without a key the login cannot go out encrypted, and an all-zero key
// would be no secret at all: the connection fails and says why.
TEST_F(LoginTest, FailedKeyDerivationFailsTheConnection)
{
  NinjamServer::Options o;
  o.offer_encryption = true;
  o.accounts["dave"] = "pw";
  StartServer(o);
  // Stands in for the key derivation and reports failure, which cannot be brought about from the
  // server's side.
  client->m_derive_key = [](const char*, const unsigned char*, unsigned char* key) {
    memset(key, 0, 32);
    return false;
  };
  Connect("dave", "pw");
  ASSERT_TRUE(PumpUntilStatus(-1));
  EXPECT_STREQ(client->GetErrorStr(), "cannot derive the encryption key");
  const int id = PumpForClient();
  ASSERT_GE(id, 0);
  // Pumps on for a while so that a login sent late would still be counted by the next check.
  driver.PumpFor(100);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_AUTH_USER), 0u);
  EXPECT_EQ(client->GetStatus(), -1);
}

// Handed to the licence callback as its user pointer. The test fills in answer and client
// beforehand; the callback writes the rest for the checks afterwards.
struct LicenseAnswer
{
  int answer = 0;
  int calls = 0;
  std::string text;
  NJClient* client = nullptr;
  int keepalive_during = -1;
};

// Called by the client in the middle of a pump, so it can read the keepalive in force at that
// moment. Its return value is the user's decision: nonzero accepts.
int licenseCallback(void* user, const char* text)
{
  auto* a = static_cast<LicenseAnswer*>(user);
  a->calls++;
  // Building a std::string from a null pointer is undefined, so null becomes an empty text.
  a->text = text ? text : "";
  // The user may take a while: the link must not time out meanwhile.
  a->keepalive_during = a->client->m_netcon->m_keepalive;
  return a->answer;
}

TEST_F(LoginTest, LicenceIsAskedAndAnswered)
{
  struct Case
  {
    bool install;
    int answer;
    bool accepted;
  } cases[] = {{false, 0, false}, {true, 0, false}, {true, 1, true}};
  // No callback at all counts as a refusal, just like the answer 0.
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.install * 10 + c.answer);
    NinjamServer::Options o;
    o.license = "be nice";
    StartServer(o);
    LicenseAnswer a;
    a.answer = c.answer;
    a.client = client.get();
    client->m_license_callback = c.install ? licenseCallback : nullptr;
    // The struct lives for one round of the loop, so the client must be disconnected before the
    // round ends.
    client->m_license_user = &a;
    Connect("erin", "");
    ASSERT_TRUE(PumpUntilStatus(c.accepted ? 0 : -2));
    const int id = server->ClientIds().at(0);
    // Bit 1 of the capabilities carries the acceptance to the server.
    EXPECT_EQ((server->Client(id).login.caps & 1u) != 0, c.accepted);
    EXPECT_EQ(a.calls, c.install ? 1 : 0);
    if (c.install)
    {
      EXPECT_EQ(a.text, "be nice");
      // The server options set no keepalive here; 45 is what the client puts in force while the
      // question is open.
      EXPECT_EQ(a.keepalive_during, 45);
    }
    client->Disconnect();
  }
}

TEST_F(LoginTest, ReplyGrantsNameAndChannelCount)
{
  struct Case
  {
    const char* granted;
    int maxch;
    // An empty granted name keeps the one used to log in, while any other replaces it. Read as a
    // signed byte, the count 200 would become -56 and 255 would become -1.
    const char* expect_user;
    int expect_max;
  } cases[] = {
    {"", 32, "frank", 32},
    {"frank@127.0.0.x", 2, "frank@127.0.0.x", 2},
    {"", 0, "frank", 0},
    // The count is an unsigned byte.
    {"", 200, "frank", 200},
    {"", 255, "frank", 255},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.maxch);
    NinjamServer::Options o;
    o.granted_name = c.granted;
    o.max_channels = c.maxch;
    StartServer(o);
    Connect("frank", "");
    ASSERT_TRUE(PumpUntilStatus(0));
    EXPECT_STREQ(client->GetUser(), c.expect_user);
    EXPECT_EQ(client->GetNumLocalChannelsAllowed(), c.expect_max);
    client->Disconnect();
  }
}

TEST_F(LoginTest, ReplyWithoutTextKeepsNameAndDefaultChannelCount)
{
  NinjamServer::Options o;
  o.auth = NinjamServer::Auth::Manual;
  StartServer(o);
  Connect("gina", "");
  const int id = PumpForClient();
  ASSERT_TRUE(PumpForLogin(id));
  // The reply offers 5 channels but has no text. The count is then not taken over, so the default
  // of 32 stands below.
  server->SendAuthReply(id, 1, nullptr, 5);
  ASSERT_TRUE(PumpUntilStatus(0));
  EXPECT_STREQ(client->GetUser(), "gina");
  EXPECT_EQ(client->GetNumLocalChannelsAllowed(), 32);
}

TEST_F(LoginTest, ConnectionFailuresMapToStatus)
{
  // Nothing listening: cannot connect.
  testing::internal::CaptureStderr();
  client->Connect(("127.0.0.1:" + std::to_string(closedPort())).c_str(), "h", "");
  ASSERT_TRUE(PumpUntilStatus(-1));
  EXPECT_EQ(client->m_status, 1000);
  // Two more passes after the failure, so that the message has a chance to be written again.
  driver.Pass();
  driver.Pass();
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
    "[NJClient] Connection failed, m_status=1000 (1000=cant connect, 1001=auth fail, 1002=disconnected)\n";
  // The second search starts one character after the first hit, so it succeeds only if the line
  // occurs twice.
  EXPECT_NE(err.find(line), std::string::npos);
  // Written again on every pass until Disconnect.
  EXPECT_NE(err.find(line, err.find(line) + 1), std::string::npos);
  client->Disconnect();
  EXPECT_EQ(client->GetStatus(), -3);

  // Dropped while the login is pending: authentication failed.
  NinjamServer::Options o;
  o.auth = NinjamServer::Auth::Manual;
  StartServer(o);
  Connect("h", "");
  int id = PumpForClient();
  ASSERT_TRUE(PumpForLogin(id));
  // The server seeing the login is not enough: the client's pending flag decides between
  // "authentication failed" and "cannot connect", so wait for it before dropping the link.
  ASSERT_TRUE(driver.PumpUntil([&] { return client->m_auth_pending == 1; }));
  testing::internal::CaptureStderr();
  server->DisconnectClient(id);
  ASSERT_TRUE(PumpUntilStatus(-2));
  testing::internal::GetCapturedStderr();
  client->Disconnect();

  // Dropped after login: disconnected.
  server->UpdateOptions([](NinjamServer::Options& op) { op.auth = NinjamServer::Auth::AcceptAll; });
  Connect("h", "");
  ASSERT_TRUE(PumpUntilStatus(0));
  id = server->ClientIds().back();
  testing::internal::CaptureStderr();
  server->DisconnectClient(id);
  ASSERT_TRUE(PumpUntilStatus(-3));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(client->m_status, 1002);
  // The room settings belonged to the lost session, so the flag that says they arrived must be
  // cleared.
  EXPECT_EQ(client->m_room_config_received.load(), 0);
}

// Each way a logged-in session can end has its own text; the status is the
// same "disconnected" for all of them.
TEST_F(LoginTest, LostSessionsSayWhy)
{
  struct Case
  {
    const char* name;
    // Ends the session in one particular way. It gets the server, the client's id there and the
    // client itself, since some endings are caused on the client's side.
    std::function<void(NinjamServer&, int, NJClient&)> end;
    const char* text;
  } cases[] = {
    {"oversized frame",
     [](NinjamServer& s, int id, NJClient&) { s.SendRaw(id, {0xC0, 0x21, 0x40, 0, 0}); },
     "server sent an invalid or oversized frame"},
    {"receive time-out",
     [](NinjamServer& s, int id, NJClient& c) {
       // Silence first, or a message from the server could renew the receive time. Moving that
       // time back 1000 seconds then makes the next pass time out without a real wait.
       s.SetSilent(id, true);
       // As if nothing had come for far longer than three keepalive periods.
       c.m_netcon->m_last_recv = c.m_netcon->Now() - 1000.0;
     },
     "server timed out"},
    {"full send queue",
     [](NinjamServer&, int, NJClient& c) {
       // Nothing is sent while this loop runs, because sending needs a pass, so the messages
       // collect until the queue is full.
       for (int i = 0; i < 600; i++) c.ChatMessage_Send("MSG", "queued without a pass between");
     },
     "send queue full"},
    {"closed by the server", [](NinjamServer& s, int id, NJClient&) { s.DisconnectClient(id); },
     "server closed the connection"},
  };
  NinjamServer::Options o;
  o.auth = NinjamServer::Auth::AcceptAll;
  StartServer(o);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Connect("h", "");
    ASSERT_TRUE(PumpUntilStatus(0));
    // The previous row left an error text behind; a new session must start without it.
    EXPECT_STREQ(client->GetErrorStr(), "");
    const int id = server->ClientIds().back();
    testing::internal::CaptureStderr();
    c.end(*server, id, *client);
    ASSERT_TRUE(PumpUntilStatus(-3));
    driver.Pass(); // later passes keep it
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(client->m_status, 1002);
    EXPECT_STREQ(client->GetErrorStr(), c.text);
    client->Disconnect();
    EXPECT_STREQ(client->GetErrorStr(), "");
  }
}

TEST_F(LoginTest, ServerSilentBeforeChallengeClosesAsCannotConnect)
{
  NinjamServer::Options o;
  // The connection opens but the login never starts, so a drop at this point reports -1 and not
  // the -2 of a pending login.
  o.auto_challenge = false;
  StartServer(o);
  Connect("i", "");
  const int id = PumpForClient();
  ASSERT_GE(id, 0);
  testing::internal::CaptureStderr();
  server->DisconnectClient(id);
  ASSERT_TRUE(PumpUntilStatus(-1));
  testing::internal::GetCapturedStderr();
}

// A broken frame ends the connection; the status tells how far the login got.
TEST_F(LoginTest, BadFrameHeaderBeforeAndDuringLogin)
{
  struct Case
  {
    const char* name;
    bool challenge;
    int status;
  } cases[] = {{"before the challenge", false, -1}, {"login pending", true, -2}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NinjamServer::Options o;
    o.auto_challenge = c.challenge;
    o.auth = NinjamServer::Auth::Manual;
    StartServer(o);
    Connect("k", "");
    const int id = PumpForClient();
    ASSERT_GE(id, 0);
    // Only the second row gets this far. Sending the broken frame before the login is out would
    // test the first case again.
    if (c.challenge) { ASSERT_TRUE(PumpForLogin(id)); }
    testing::internal::CaptureStderr();
    server->SendRaw(id, {0xFF, 0, 0, 0, 0});
    ASSERT_TRUE(PumpUntilStatus(c.status));
    testing::internal::GetCapturedStderr();
    // The client has to close its own side on a bad frame, which the server then notices.
    EXPECT_TRUE(server->WaitForDisconnect(id));
    client->Disconnect();
  }
}

TEST_F(LoginTest, DisconnectClearsLoginAndStatus)
{
  NinjamServer::Options o;
  o.accounts["j"] = "pw";
  o.offer_encryption = true;
  StartServer(o);
  Connect("j", "pw");
  ASSERT_TRUE(PumpUntilStatus(0));
  client->Disconnect();
  EXPECT_EQ(client->m_netcon, nullptr);
  EXPECT_EQ(client->GetStatus(), -3);
  EXPECT_EQ(client->m_cached_status.load(), -3);
  EXPECT_STREQ(client->GetUser(), "");
  EXPECT_STREQ(client->GetHostName(), "");
  EXPECT_STREQ(client->m_password.Get(), "");
  static const unsigned char zero[8] = {};
  EXPECT_EQ(memcmp(client->m_auth_challenge, zero, 8), 0);
  // Tempo, interval length and channel count return to their defaults of 120, 32 and 32, so the
  // next session does not inherit the old room.
  EXPECT_EQ(client->m_room_bpm.get(), 120);
  EXPECT_EQ(client->m_room_bpi.get(), 32);
  EXPECT_EQ(client->GetNumLocalChannelsAllowed(), 32);
  const int id = server->ClientIds().at(0);
  // The server learns of the closed link a little later than the client, so this has to wait
  // instead of checking once.
  ASSERT_TRUE(server->WaitUntil([&] { return !server->Client(id).connected; }));
}

} // namespace
