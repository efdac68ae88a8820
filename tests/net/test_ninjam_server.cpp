// The test server against the protocol connection and records: login and its
// proof, licence, encryption switch-off, scripted room messages, raw bytes,
// silence, relaying between two clients and recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "net/payload_crypto.h"
#include "net/sha.h"
#include "support/message_bytes.h"
#include "support/ninjam_server.h"

namespace {

using sorvane_test::NinjamBytes;
using sorvane_test::NinjamGuid;
using sorvane_test::NinjamServer;
using Bytes = std::vector<unsigned char>;

// Owned copy of one received message. The bytes are copied out so that they outlive the
// Net_Message they came from; payload is empty for a message without data, such as a keepalive.
struct Msg
{
  int type;
  Bytes payload;
};

// Wraps a message's bytes in a fresh Net_Message for the record parsers.
struct Parsed
{
  // msg is a plain pointer taken from ref, so it is valid only while this object lives. Members
  // are initialised in declaration order, which is why ref has to stay declared before msg.
  explicit Parsed(const Msg& m) : ref(sorvane_test::make_message(m.type, m.payload)), msg(ref.get()) {}
  sorvane_test::MessageRef ref;
  Net_Message* msg;
};

// A protocol client made of the connection and the records.
class Client
{
public:
  // Only starts the attempt, so the result is true in every case. The link comes up while the
  // client is polled, and the outcome shows later in GetStatus() or in the server's WaitForClient.
  bool connect(int port)
  {
    JNL_Connection* jnl = new JNL_Connection(nullptr, 65536, 65536);
    jnl->connect("127.0.0.1", port);
    nc.reset(new Net_Connection(jnl));
    return true;
  }

  // Takes at most one message per call from the connection and appends it to inbox. The reference
  // is held across the copy and given back afterwards, so nothing in inbox depends on the message
  // object.
  void poll()
  {
    // Run's sleep hint is not used; wait and pump sleep 1 ms per pass themselves.
    int sleep = 1;
    if (Net_Message* m = nc->Run(&sleep))
    {
      m->addRef();
      const unsigned char* p = (const unsigned char*)m->get_data();
      inbox.push_back({m->get_type(), p ? Bytes(p, p + m->get_size()) : Bytes()});
      m->releaseRef();
    }
  }

  // Next message of the type (-1 any), skipping keepalives unless asked for.
  bool wait(int type, Msg* out, int timeout_ms = 5000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;)
    {
      // The inbox is searched before the network is touched, so messages gathered during an
      // earlier wait for another type are still found. Messages that do not match stay in arrival
      // order for later calls.
      for (size_t i = 0; i < inbox.size(); ++i)
      {
        const bool match = type < 0 ? inbox[i].type != MESSAGE_KEEPALIVE : inbox[i].type == type;
        if (match)
        {
          if (out) *out = inbox[i];
          inbox.erase(inbox.begin() + (long)i);
          return true;
        }
      }
      // Checked after the inbox scan, so a message fetched by the last poll is still returned even
      // if time ran out or the connection failed meanwhile. With a timeout of 0 the call is little
      // more than a look at the inbox.
      if (std::chrono::steady_clock::now() > deadline || nc->GetStatus() != 0) return false;
      poll();
      // The partner is polled, not waited on, so two clients that name each other do not recurse.
      // Its nc is null before it connects and after it has left.
      if (partner && partner->nc) partner->poll(); // its bytes must move too
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs for a while, collecting whatever arrives.
  void pump(int ms)
  {
    // Unlike wait, this does not drive the partner, and it ends early once the connection reports
    // a status other than 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline && nc->GetStatus() == 0)
    {
      poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A failed ASSERT leaves only this function, not the calling test: the failure is recorded and
  // the test carries on.
  void send(Net_Message* m) { ASSERT_EQ(nc->Send(m), NET_SEND_OK); }

  // The login exchange as the engine does it. Returns the reply's flag, or -1.
  int login(const std::string& user, const std::string& pass, bool accept_license = true,
            std::string* reply_text = nullptr)
  {
    Msg m;
    // A timeout, a closed connection and an unparsable message all give -1, which keeps them apart
    // from 0, a refusal the server actually sent.
    if (!wait(MESSAGE_SERVER_AUTH_CHALLENGE, &m)) return -1;
    Parsed pc(m);
    mpb_server_auth_challenge ch;
    if (ch.parse(pc.msg) != 0) return -1;
    memcpy(challenge, ch.challenge, 8);

    mpb_client_auth_user au;
    au.username = user.c_str();
    au.client_version = 0x00020000;
    // The accept bit is set only if the challenge carried a licence, so against a server without
    // one accept_license has no effect.
    if (ch.license_agreement && accept_license) au.client_caps |= CLIENT_CAP_LICENSE_ACCEPTED;
    // Encryption needs both the server's offer and a non-empty password, since the key is derived
    // from the password and the challenge. It is switched on before the login is sent, so the
    // login is the first encrypted message.
    if ((ch.server_caps & SERVER_CAP_ENCRYPTION) && !pass.empty())
    {
      derive_encryption_key(pass.c_str(), ch.challenge, nc->m_encryption_key);
      nc->m_encryption_on = 1;
      au.client_caps |= CLIENT_CAP_ENCRYPTION;
    }
    // The proof is SHA1(SHA1("user:pass") + challenge), so the password itself is not in the
    // message and the proof changes with the challenge. Using sha a second time relies on result()
    // leaving it ready for new input.
    unsigned char inner[20];
    WDL_SHA1 sha;
    sha.add(user.data(), (int)user.size());
    sha.add(":", 1);
    sha.add(pass.data(), (int)pass.size());
    sha.result(inner);
    sha.add(inner, 20);
    sha.add(ch.challenge, 8);
    sha.result(au.passhash);
    send(au.build());

    if (!wait(MESSAGE_SERVER_AUTH_REPLY, &m)) return -1;
    Parsed pr(m);
    mpb_server_auth_reply ar;
    if (ar.parse(pr.msg) != 0) return -1;
    // errmsg serves accepted logins too: there it carries the user name, for example "alice", and
    // on a refusal the reason.
    if (reply_text) *reply_text = ar.errmsg ? ar.errmsg : "";
    maxchan = ar.maxchan;
    // Switch-off rule: an accepting reply without bit 1 ends encryption.
    if (ar.flag && !(ar.flag & AUTH_REPLY_ENCRYPTION) && nc->m_encryption_on)
    {
      nc->m_encryption_on = 0;
      memset(nc->m_encryption_key, 0, 32);
    }
    return ar.flag;
  }

  // Parameters left null reach the server as empty strings: chat("MSG", "after login") is recorded
  // there as five strings, the last three empty.
  void chat(const char* a, const char* b = nullptr, const char* c = nullptr)
  {
    mpb_chat_message cm;
    cm.parms[0] = a;
    cm.parms[1] = b;
    cm.parms[2] = c;
    send(cm.build());
  }

  // Null until connect() is called. Resetting it drops the connection, which is how a test makes a
  // client leave.
  std::unique_ptr<Net_Connection> nc;
  // Not owned; the partner must outlive every wait made on this client.
  Client* partner = nullptr; // polled while this one waits
  // Messages received but not yet claimed by wait, oldest first.
  std::vector<Msg> inbox;
  unsigned char challenge[8] = {};
  // Stays -1 until a login reply has been parsed; a refusal sets it as well.
  int maxchan = -1;
};

// Server plus one connected client, identified on both sides.
struct Room
{
  explicit Room(NinjamServer::Options opt = NinjamServer::Options()) : server(opt) {}

  // Connects the client (polling it, since nothing moves otherwise) and
  // returns its id on the server.
  int join(Client& c)
  {
    c.connect(server.port());
    // joined is raised before the call, so the first join waits for client 1 and the second for
    // client 2. Tests treat an id that is not above 0 as a failed connect.
    return server.WaitForClient(++joined, 5000, [&] { c.poll(); });
  }

  // Waits for a server-side condition while driving the client.
  bool until(Client& c, const std::function<bool()>& pred, int timeout_ms = 5000)
  {
    // The client is polled before each check of pred, because its outgoing bytes move only when it
    // is polled.
    return server.WaitUntil(
      [&] {
        c.poll();
        return pred();
      },
      timeout_ms);
  }

  NinjamServer server;
  // Number of joins so far; it is not lowered when a client leaves.
  int joined = 0;
};

// ---------------------------------------------------------------------------

TEST(NinjamServerThreadTest, ChallengeCarriesTheScriptedFields)
{
  NinjamServer::Options opt;
  opt.challenge = {{9, 8, 7, 6, 5, 4, 3, 2}};
  opt.protocol_version = 0x0002ABCD;
  opt.keepalive = 7;
  opt.offer_encryption = true;
  opt.license = "Play nice.";
  Room room(opt);
  ASSERT_TRUE(room.server.ok());
  EXPECT_EQ(room.server.address(), "127.0.0.1:" + std::to_string(room.server.port()));
  Client c;
  ASSERT_GT(room.join(c), 0);
  Msg m;
  ASSERT_TRUE(c.wait(MESSAGE_SERVER_AUTH_CHALLENGE, &m));
  Parsed p(m);
  mpb_server_auth_challenge ch;
  ASSERT_EQ(ch.parse(p.msg), 0);
  EXPECT_EQ(Bytes(ch.challenge, ch.challenge + 8), Bytes({9, 8, 7, 6, 5, 4, 3, 2}));
  // The expected caps combine the licence, the encryption offer and the keepalive time of 7 set
  // above, so a field packed in the wrong place shows up here.
  EXPECT_EQ(ch.server_caps, (int)NinjamServer::Caps(true, true, 7));
  EXPECT_EQ(ch.protocol_version, 0x0002ABCD);
  ASSERT_NE(ch.license_agreement, nullptr);
  EXPECT_STREQ(ch.license_agreement, "Play nice.");
}

// Each case gets its own server and client. A refused login must still be recorded with its user,
// version and proof, so has_login is expected to be true in all four cases.
TEST(NinjamServerThreadTest, LoginProofIsChecked)
{
  struct Case
  {
    const char* what;
    bool anonymous_ok;
    const char* user;
    const char* pass;
    int flag;
    const char* text;
    bool proof_ok;
  } cases[] = {
    {"right password", true, "alice", "secret", 1, "alice", true},
    {"wrong password", true, "alice", "guess", 0, "invalid login/password", false},
    {"anonymous", true, "anonymous:zoe", "", 1, "anonymous:zoe", true},
    {"anonymous not allowed", false, "anonymous:zoe", "", 0, "invalid login/password", false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    NinjamServer::Options opt;
    opt.accounts["alice"] = "secret";
    opt.allow_anonymous = c.anonymous_ok;
    opt.max_channels = 2;
    Room room(opt);
    Client cl;
    const int id = room.join(cl);
    ASSERT_GT(id, 0);
    std::string text;
    EXPECT_EQ(cl.login(c.user, c.pass, true, &text), c.flag);
    EXPECT_EQ(text, c.text);
    const auto info = room.server.Client(id);
    EXPECT_TRUE(info.has_login);
    EXPECT_EQ(info.login.user, c.user);
    EXPECT_EQ(info.login.proof_ok, c.proof_ok);
    EXPECT_EQ(info.login.version, 0x00020000u);
    EXPECT_EQ(info.logged_in, c.flag != 0);
    EXPECT_EQ(info.refused, c.flag == 0);
    // The channel limit is checked only for accepted logins.
    if (c.flag) { EXPECT_EQ(cl.maxchan, 2); }
    // Compared with the password the client typed, not the account's. For "guess" the proofs
    // therefore still match, although proof_ok is false, which tests the client's hashing apart
    // from the server's decision.
    EXPECT_EQ(info.login.proof, NinjamServer::Proof(c.user, c.pass, info.challenge) ) << "client proof";
  }
}

TEST(NinjamServerThreadTest, LicenceMustBeAccepted)
{
  for (bool accept : {false, true})
  {
    NinjamServer::Options opt;
    opt.license = "terms";
    Room room(opt);
    Client c;
    const int id = room.join(c);
    std::string text;
    EXPECT_EQ(c.login("u", "", accept, &text), accept ? 1 : 0);
    EXPECT_EQ(text, accept ? "u" : "license not accepted");
    // Bit 0 of the caps is the licence acceptance, so the server must have seen the refusal itself
    // and not just failed the login.
    EXPECT_EQ(room.server.Client(id).login.caps & 1u, accept ? 1u : 0u);
  }
}

TEST(NinjamServerThreadTest, EncryptionConfirmedOrSwitchedOff)
{
  for (bool confirm : {true, false})
  {
    SCOPED_TRACE(confirm ? "confirmed" : "not confirmed");
    NinjamServer::Options opt;
    opt.offer_encryption = true;
    opt.confirm_encryption = confirm;
    opt.accounts["bob"] = "pw";
    opt.bpm = 97;
    Room room(opt);
    Client c;
    const int id = room.join(c);
    const int flag = c.login("bob", "pw");
    // 3 is accepted (1) plus encryption confirmed (2); without the confirmation only 1 is left.
    EXPECT_EQ(flag, confirm ? 3 : 1);
    // The config that follows the reply is readable either way.
    Msg m;
    ASSERT_TRUE(c.wait(MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY, &m));
    Parsed pc(m);
    mpb_server_config_change_notify cfg;
    ASSERT_EQ(cfg.parse(pc.msg), 0);
    EXPECT_EQ(cfg.beats_minute, 97);
    EXPECT_EQ(c.nc->m_encryption_on, confirm ? 1 : 0);

    c.chat("MSG", "after login");
    ASSERT_TRUE(room.server.WaitForMessages(id, MESSAGE_CHAT_MESSAGE, 1, 5000, [&] { c.poll(); }));
    const auto logins = room.server.Received(id, MESSAGE_CLIENT_AUTH_USER);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].encrypted); // the login itself always went out encrypted
    // Encrypted payloads go out in whole 16-byte blocks.
    EXPECT_EQ(logins[0].wire_length % 16, 0u);
    const auto chats = room.server.Received(id, MESSAGE_CHAT_MESSAGE);
    ASSERT_EQ(chats.size(), 1u);
    // The chat is sent after the reply was handled, so it is encrypted only when the server
    // confirmed.
    EXPECT_EQ(chats[0].encrypted, confirm);
    EXPECT_FALSE(chats[0].decrypt_failed);
    EXPECT_EQ(room.server.ReceivedChat(id)[0], (std::vector<std::string>{"MSG", "after login", "", "", ""}));
    EXPECT_EQ(room.server.Client(id).encryption, confirm);
    EXPECT_EQ(c.nc->GetStatus(), 0);
  }
}

TEST(NinjamServerThreadTest, EncryptedLoginNeedsAPasswordTheServerKnows)
{
  // "guest" has no entry in accounts, so other_password decides which key the server tries. With
  // the wrong one, or with none set, it cannot read the login at all.
  struct Case
  {
    const char* what;
    const char* other_password;
    const char* pass;
    bool logged_in;
  } cases[] = {
    {"shared password for users without an account", "room", "room", true},
    {"unknown password", "room", "nope", false},
    {"no password for users without an account", "", "x", false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    NinjamServer::Options opt;
    opt.offer_encryption = true;
    opt.other_password = c.other_password;
    Room room(opt);
    Client cl;
    const int id = room.join(cl);
    const int flag = cl.login("guest", c.pass);
    const auto info = room.server.Client(id);
    if (c.logged_in)
    {
      EXPECT_EQ(flag, 3);
      EXPECT_TRUE(info.login.encrypted);
      EXPECT_TRUE(info.login.proof_ok);
    }
    else
    {
      // Unreadable login: recorded, counted and the client dropped (no hang).
      EXPECT_EQ(flag, -1);
      EXPECT_TRUE(room.server.WaitForDisconnect(id));
      EXPECT_EQ(room.server.Client(id).bad_logins, 1);
      // The frame is recorded even though it could not be decrypted.
      EXPECT_EQ(room.server.CountReceived(id, MESSAGE_CLIENT_AUTH_USER), 1u);
    }
  }
}

// The server offers encryption, but without a password the client has nothing to derive a key
// from. The login goes out in plain form, without the encryption cap, and the reply flag is 1
// instead of 3.
TEST(NinjamServerThreadTest, EmptyPasswordStaysInTheClear)
{
  NinjamServer::Options opt;
  opt.offer_encryption = true;
  Room room(opt);
  Client c;
  const int id = room.join(c);
  EXPECT_EQ(c.login("anonymous:x", ""), 1);
  const auto login = room.server.Received(id, MESSAGE_CLIENT_AUTH_USER);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_FALSE(login[0].encrypted);
  EXPECT_EQ(room.server.Client(id).login.caps & CLIENT_CAP_ENCRYPTION, 0u);
}

TEST(NinjamServerThreadTest, ManualAuthReply)
{
  NinjamServer::Options opt;
  opt.auth = NinjamServer::Auth::Manual;
  Room room(opt);
  Client c;
  const int id = room.join(c);
  // login blocks this thread until a reply arrives, so the scripted reply has to come from a
  // second thread, sent once the login has been received.
  std::thread server_side([&] {
    // A failure here leaves only the lambda; no reply is sent then, and login below returns -1
    // after its timeout.
    ASSERT_TRUE(room.server.WaitForLogin(id));
    room.server.SendAuthReply(id, 0, "room full", 0);
  });
  std::string text;
  // EXPECT rather than ASSERT, so that join is reached whatever the result. Returning early would
  // destroy a joinable thread, which terminates the program.
  EXPECT_EQ(c.login("late", "", true, &text), 0);
  server_side.join();
  EXPECT_EQ(text, "room full");
  EXPECT_TRUE(room.server.Client(id).refused);
}

TEST(NinjamServerThreadTest, ScriptedRoomMessagesReachTheClient)
{
  NinjamServer::Options opt;
  opt.auth = NinjamServer::Auth::AcceptAll;
  // Without this the config sent at login could be picked up by the wait below in place of the
  // scripted 140/8.
  opt.send_config_on_login = false;
  Room room(opt);
  Client c;
  const int id = room.join(c);
  ASSERT_EQ(c.login("me", "whatever"), 1);

  NinjamGuid guid;
  for (int i = 0; i < 16; ++i) guid[(size_t)i] = (unsigned char)(0xa0 + i);
  room.server.SendConfig(id, 140, 8);
  // Two records in one message: an active channel 3, and an inactive channel 1 of the same user.
  room.server.SendUserInfo(id, {{true, 3, -5, -10, 0x02, "peer", "keys"}, {false, 1, 0, 0, 0, "peer", ""}});
  room.server.SendDownloadBegin(id, guid, 1000, NINJAM_FOURCC('O', 'G', 'G', 'v'), 3, "peer");
  room.server.SendDownloadWrite(id, guid, 1, {1, 2, 3});
  room.server.SendChat(id, {"TOPIC", "", "new topic"});
  room.server.SendKeepalive(id);
  ASSERT_TRUE(room.server.Flush());

  Msg m;
  ASSERT_TRUE(c.wait(MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY, &m));
  {
    Parsed p(m);
    mpb_server_config_change_notify r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_EQ(r.beats_minute, 140);
    EXPECT_EQ(r.beats_interval, 8);
  }
  ASSERT_TRUE(c.wait(MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY, &m));
  {
    Parsed p(m);
    mpb_server_userinfo_change_notify r;
    ASSERT_EQ(r.parse(p.msg), 0);
    int a, ch, pan, fl;
    short vol;
    const char *u, *n;
    // parse_get_rec returns the offset to pass in for the next record and 0 when there are no
    // more. Two records were sent, so the third call must give 0.
    int off = r.parse_get_rec(0, &a, &ch, &vol, &pan, &fl, &u, &n);
    ASSERT_GT(off, 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(ch, 3);
    EXPECT_EQ(vol, -5);
    // The cast makes the check hold whether pan comes back sign-extended as -10 or as the raw byte
    // 246.
    EXPECT_EQ((signed char)pan, -10);
    EXPECT_EQ(fl, 2);
    EXPECT_STREQ(u, "peer");
    EXPECT_STREQ(n, "keys");
    off = r.parse_get_rec(off, &a, &ch, &vol, &pan, &fl, &u, &n);
    ASSERT_GT(off, 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(r.parse_get_rec(off, &a, &ch, &vol, &pan, &fl, &u, &n), 0);
  }
  ASSERT_TRUE(c.wait(MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN, &m));
  {
    Parsed p(m);
    mpb_server_download_interval_begin r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_EQ(0, memcmp(r.guid, guid.data(), 16));
    EXPECT_EQ(r.estsize, 1000);
    // 'O', 'G', 'G', 'v' are 0x4F, 0x47, 0x47, 0x76 with the first character in the lowest byte,
    // which gives 0x7647474F.
    EXPECT_EQ(r.fourcc, 0x7647474Fu);
    EXPECT_EQ(r.chidx, 3);
    EXPECT_STREQ(r.username, "peer");
  }
  ASSERT_TRUE(c.wait(MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE, &m));
  {
    Parsed p(m);
    mpb_server_download_interval_write r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_EQ(r.flags, 1);
    ASSERT_EQ(r.audio_data_len, 3);
  }
  ASSERT_TRUE(c.wait(MESSAGE_CHAT_MESSAGE, &m));
  {
    Parsed p(m);
    mpb_chat_message r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_STREQ(r.parms[0], "TOPIC");
    EXPECT_STREQ(r.parms[2], "new topic");
    // Three strings were sent, so the fourth parameter stays null.
    EXPECT_EQ(r.parms[3], nullptr);
  }
  // The waits above left the keepalive in the inbox; it is returned only when asked for by type.
  EXPECT_TRUE(c.wait(MESSAGE_KEEPALIVE, &m));
}

TEST(NinjamServerThreadTest, RawMalformedBytesBreakTheClientFraming)
{
  Room room;
  Client c;
  const int id = room.join(c);
  ASSERT_EQ(c.login("u", ""), 1);
  // Five bytes are one complete frame header: type 0xFF and a length of zero. The client must
  // reject it on the type alone, without waiting for a payload.
  room.server.SendRaw(id, {0xFF, 0, 0, 0, 0});
  c.pump(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.nc->GetStatus() == 0 && std::chrono::steady_clock::now() < deadline)
  {
    c.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(c.nc->GetStatus(), NET_CON_ERR_BAD_HEADER);
}

TEST(NinjamServerThreadTest, KeepalivesUnlessSilent)
{
  NinjamServer::Options opt;
  opt.keepalive = 1;
  opt.send_config_on_login = false;
  Room room(opt);
  Client c;
  const int id = room.join(c);
  ASSERT_EQ(c.login("u", ""), 1);
  Msg m;
  // Three seconds leave room for several periods of the one-second keepalive.
  EXPECT_TRUE(c.wait(MESSAGE_KEEPALIVE, &m, 3000));
  // The client answers silence with keepalives of its own once its keepalive time passed.
  c.nc->m_keepalive = 1;
  EXPECT_TRUE(room.server.WaitUntil(
    [&] {
      c.poll();
      return room.server.CountReceived(id, MESSAGE_KEEPALIVE) > 0;
    },
    4000));

  room.server.SetSilent(id, true);
  ASSERT_TRUE(room.server.Flush());
  // Picks up what was already on its way before silence took effect. The inbox is then cleared,
  // and the 1500 ms that follow are longer than one keepalive period, so a server that was not
  // silent would be noticed.
  c.pump(50);
  c.inbox.clear();
  c.pump(1500);
  EXPECT_TRUE(c.inbox.empty());
  EXPECT_TRUE(room.server.Client(id).silent);
}

TEST(NinjamServerThreadTest, TwoClientsShareARoom)
{
  NinjamServer::Options opt;
  opt.announce_join_part = true;
  Room room(opt);
  Client a, b;
  // Relaying needs both ends to move, so each client drives the other while it waits.
  a.partner = &b;
  b.partner = &a;
  const int ida = room.join(a);
  ASSERT_EQ(a.login("ann", ""), 1);
  const int idb = room.join(b);
  ASSERT_EQ(b.login("ben", ""), 1);
  EXPECT_EQ(room.server.ClientByUser("ann"), ida);
  EXPECT_EQ(room.server.ClientByUser("ben"), idb);

  Msg m;
  ASSERT_TRUE(a.wait(MESSAGE_CHAT_MESSAGE, &m)); // JOIN ben
  // This is the first chat message ann gets, so her own join was not announced to her. Strings on
  // the wire each end in a zero byte.
  EXPECT_EQ(m.payload, Bytes({'J', 'O', 'I', 'N', 0, 'b', 'e', 'n', 0}));

  // ann's channel list reaches ben as user info.
  mpb_client_set_channel_info ci;
  ci.build_add_rec("gtr", 0, 0, 0);
  a.send(ci.build());
  ASSERT_TRUE(b.wait(MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY, &m));
  {
    Parsed p(m);
    mpb_server_userinfo_change_notify r;
    ASSERT_EQ(r.parse(p.msg), 0);
    int act = 0, ch = -1;
    const char *u = nullptr, *n = nullptr;
    // Fields that are not needed are passed as null.
    ASSERT_GT(r.parse_get_rec(0, &act, &ch, nullptr, nullptr, nullptr, &u, &n), 0);
    EXPECT_EQ(act, 1);
    EXPECT_EQ(ch, 0);
    EXPECT_STREQ(u, "ann");
    EXPECT_STREQ(n, "gtr");
  }

  // Before ben subscribes, ann's upload goes nowhere.
  NinjamGuid g1{};
  // The first byte tells the uploads apart: the later check for 2 shows that the begin ben
  // receives belongs to the second one.
  g1[0] = 1;
  // Sends one begin and then one write per piece. Flag 1 marks the last piece: two pieces go out
  // with flags 0 and 1, a single piece with 1.
  auto upload = [&](const NinjamGuid& g, std::vector<Bytes> pieces) {
    mpb_client_upload_interval_begin ub;
    memcpy(ub.guid, g.data(), 16);
    ub.fourcc = NINJAM_FOURCC('O', 'G', 'G', 'v');
    ub.chidx = 0;
    a.send(ub.build());
    for (size_t i = 0; i < pieces.size(); ++i)
    {
      mpb_client_upload_interval_write uw;
      memcpy(uw.guid, g.data(), 16);
      uw.flags = i + 1 == pieces.size() ? 1 : 0;
      uw.audio_data = pieces[i].data();
      uw.audio_data_len = (int)pieces[i].size();
      a.send(uw.build());
    }
  };
  upload(g1, {{1, 2}});
  // The server must have received the upload and flushed its output before the absence of a
  // download means anything; checking sooner would pass just because nothing had been handled yet.
  ASSERT_TRUE(room.until(a, [&] { return room.server.CountReceived(ida, MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE) == 1; }));
  ASSERT_TRUE(room.server.Flush());
  b.pump(30);
  EXPECT_FALSE(b.wait(MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN, nullptr, 0));

  mpb_client_set_usermask um;
  // The mask has one bit per channel, so 1 subscribes to channel 0, the channel the uploads use.
  um.build_add_rec("ann", 1);
  b.send(um.build());
  // The subscription has to be in place before the next upload. The two clients use separate
  // connections, so sending in this order does not guarantee that the server handles it in this
  // order.
  ASSERT_TRUE(room.server.WaitUntil([&] {
    b.poll();
    return room.server.Client(idb).subscriptions.count("ann") == 1;
  }));

  NinjamGuid g2{};
  g2[0] = 2;
  upload(g2, {Bytes(9216, 0x5a), {7}});
  ASSERT_TRUE(b.wait(MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN, &m));
  {
    Parsed p(m);
    mpb_server_download_interval_begin r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_EQ(r.guid[0], 2);
    EXPECT_STREQ(r.username, "ann");
    EXPECT_EQ(r.fourcc, 0x7647474Fu);
  }
  // Pieces must arrive in order and with their sizes unchanged: 9216 bytes with flag 0, then 1
  // byte with flag 1.
  for (int piece = 0; piece < 2; ++piece)
  {
    ASSERT_TRUE(b.wait(MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE, &m));
    Parsed p(m);
    mpb_server_download_interval_write r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_EQ(r.audio_data_len, piece == 0 ? 9216 : 1);
    EXPECT_EQ(r.flags, piece == 0 ? 0 : 1);
  }

  // Chat: public to everyone (the sender too), private to one.
  a.chat("MSG", "hello");
  // The server inserts the sender's name: ann sends ("MSG", "hello") and both clients read ("MSG",
  // "ann", "hello").
  for (Client* c : {&a, &b})
  {
    ASSERT_TRUE(c->wait(MESSAGE_CHAT_MESSAGE, &m));
    Parsed p(m);
    mpb_chat_message r;
    ASSERT_EQ(r.parse(p.msg), 0);
    EXPECT_STREQ(r.parms[0], "MSG");
    EXPECT_STREQ(r.parms[1], "ann");
    EXPECT_STREQ(r.parms[2], "hello");
  }
  // The second field changes meaning on the way: ben names the target, ann, and ann receives the
  // sender, ben, in its place.
  b.chat("PRIVMSG", "ann", "psst");
  ASSERT_TRUE(a.wait(MESSAGE_CHAT_MESSAGE, &m));
  EXPECT_EQ(m.payload, Bytes({'P', 'R', 'I', 'V', 'M', 'S', 'G', 0, 'b', 'e', 'n', 0, 'p', 's', 's', 't', 0}));

  // ann leaves: ben sees her channel go and the part line.
  a.nc.reset();
  // b.partner still points at a, whose nc is now null; the check in wait keeps b's later waits
  // from polling it.
  ASSERT_TRUE(room.server.WaitForDisconnect(ida));
  ASSERT_TRUE(b.wait(MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY, &m));
  {
    Parsed p(m);
    mpb_server_userinfo_change_notify r;
    ASSERT_EQ(r.parse(p.msg), 0);
    int act = 1;
    const char* u = nullptr;
    ASSERT_GT(r.parse_get_rec(0, &act, nullptr, nullptr, nullptr, nullptr, &u, nullptr), 0);
    EXPECT_EQ(act, 0);
    EXPECT_STREQ(u, "ann");
  }
  ASSERT_TRUE(b.wait(MESSAGE_CHAT_MESSAGE, &m));
  EXPECT_EQ(m.payload, Bytes({'P', 'A', 'R', 'T', 0, 'a', 'n', 'n', 0}));
}

TEST(NinjamServerThreadTest, RecordsEveryFrameAndDropsBadHeaders)
{
  Room room;
  Client c;
  const int id = room.join(c);
  ASSERT_EQ(c.login("rec", ""), 1);
  c.chat("MSG", "one");
  // A keepalive has a type and no payload, which gives the wire length of 0 checked below.
  Net_Message* ka = new Net_Message;
  ka->set_type(MESSAGE_KEEPALIVE);
  c.send(ka);
  // Waits for at least three frames; the exact count checked next also catches a frame recorded
  // twice.
  ASSERT_TRUE(room.server.WaitUntil([&] {
    c.poll();
    return room.server.CountReceived(id) >= 3;
  }));
  const auto frames = room.server.Received(id);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, MESSAGE_CLIENT_AUTH_USER);
  EXPECT_EQ(frames[1].type, MESSAGE_CHAT_MESSAGE);
  EXPECT_EQ(frames[2].type, MESSAGE_KEEPALIVE);
  EXPECT_EQ(frames[2].wire_length, 0u);
  EXPECT_LE(frames[1].time, frames[2].time);

  // A bad header from the client: counted, and the client is dropped.
  c.nc->GetConnection()->send_bytes("\xff\0\0\0\0", 5);
  // The client is still polled here, since the raw bytes leave only when its connection runs.
  ASSERT_TRUE(room.server.WaitUntil([&] {
    c.poll();
    return !room.server.Client(id).connected;
  }));
  EXPECT_EQ(room.server.Client(id).frame_errors, 1);
}

} // namespace
