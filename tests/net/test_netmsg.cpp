// Framing, send queue, keepalive, timeout and payload encryption of the
// protocol connection: over an in-memory connection with an injected clock,
// and over loopback TCP with the real socket connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "net/payload_crypto.h"
#include "support/fake_connection.h"
#include "support/message_bytes.h"
#include "support/tcp_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One type byte, then the length as 32-bit little-endian: a length of 16416 is 0x4020 and becomes
// 20 40 00 00. Values beyond the protocol limit can be written as well, which the refusal tests
// need.
Bytes header(int type, unsigned int len)
{
  return {(unsigned char)type, (unsigned char)(len & 0xff), (unsigned char)((len >> 8) & 0xff),
          (unsigned char)((len >> 16) & 0xff), (unsigned char)(len >> 24)};
}

Bytes frame(int type, const Bytes& payload)
{
  Bytes f = header(type, (unsigned int)payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// 31 is odd, so the byte values repeat only after 256 positions, and lost or shifted bytes show
// up. The seed makes payloads of equal length differ.
Bytes pattern(int n, int seed = 1)
{
  Bytes b((size_t)n);
  for (int i = 0; i < n; ++i) b[(size_t)i] = (unsigned char)(i * 31 + seed);
  return b;
}

using sorvane_test::FakeConnection;
using sorvane_test::make_message;
using sorvane_test::message_bytes;
using sorvane_test::MessageRef;

// A connection over the fake, on a clock the test moves.
struct FakeFixture
{
  // Declared before nc, because members are initialised in this order and nc may read the clock
  // while it is being constructed.
  double now = 1000.0;
  // The fixture keeps this pointer to steer the fake but does not delete it; ownership goes to nc.
  FakeConnection* fake = new FakeConnection;
  // The clock captures this, so a fixture must stay where it was created; a copy would still read
  // the time of the first one.
  Net_Connection nc{fake, [this] { return now; }};

  Net_Message* run()
  {
    // The want-sleep flag is discarded here. Tests that care about it call Run() themselves.
    int sleep = 1;
    return nc.Run(&sleep);
  }
  // Runs until a message arrives or the connection fails (bounded).
  Net_Message* run_for_message()
  {
    // Stops as soon as the status leaves 0, so a null result means either a failed connection or
    // 100 polls without a message.
    for (int i = 0; i < 100 && nc.GetStatus() == 0; ++i)
      if (Net_Message* m = run()) return m;
    return nullptr;
  }
};

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// ---------------------------------------------------------------------------

TEST(NetMessageTest, HeaderRules)
{
  // Results of parseMessageHeader(): 0 means more bytes are needed, 5 is the number of header
  // bytes consumed, and -1 is a refusal. 16416 is the largest length accepted, and a length with
  // the top bit set must not pass as a small or negative number.
  struct Case
  {
    const char* what;
    Bytes bytes;
    int result;
    int type, size;
  } cases[] = {
    {"four bytes", {1, 0, 0, 0}, 0, 0, 0},
    {"empty payload", header(0x40, 0), 5, 0x40, 0},
    {"largest", header(0x05, 16416), 5, 0x05, 16416},
    {"one over", header(0x05, 16417), -1, 0, 0},
    {"top bit", header(0x05, 0x80000004u), -1, 0, 0},
    {"type 0xFF", header(0xFF, 1), -1, 0, 0},
    {"type 0xFE", header(0xFE, 3), 5, 0xFE, 3},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    Net_Message* m = new Net_Message;
    MessageRef hold(m);
    // A new message carries 0xFF, which is also the type a received header may not have, so an
    // unset message cannot be mistaken for a received one.
    EXPECT_EQ(m->get_type(), 0xFF);
    EXPECT_EQ(m->parseMessageHeader(c.bytes.data(), (int)c.bytes.size()), c.result);
    if (c.result == 5)
    {
      EXPECT_EQ(m->get_type(), c.type);
      EXPECT_EQ(m->get_size(), c.size);
      // Straight after the header the whole payload is still outstanding.
      EXPECT_EQ(m->parseBytesNeeded(), c.size);
    }
  }
}

TEST(NetMessageTest, AddBytesAndMakeHeader)
{
  Net_Message* m = new Net_Message;
  MessageRef hold(m);
  const Bytes h = header(0x84, 6);
  ASSERT_EQ(m->parseMessageHeader(h.data(), 5), 5);
  const Bytes data = pattern(10);
  EXPECT_EQ(m->parseAddBytes(data.data(), 4), 4);
  EXPECT_EQ(m->parseBytesNeeded(), 2);
  // Six bytes are offered and two are taken. The caller has to keep the rest, as it belongs to the
  // next frame in the stream.
  EXPECT_EQ(m->parseAddBytes(data.data() + 4, 6), 2); // only what is still needed
  EXPECT_EQ(m->parseBytesNeeded(), 0);
  EXPECT_EQ(message_bytes(m), Bytes(data.begin(), data.begin() + 6));

  unsigned char out[5];
  EXPECT_EQ(m->makeMessageHeader(out), 5);
  EXPECT_EQ(Bytes(out, out + 5), h);
  EXPECT_EQ(m->makeMessageHeader(nullptr), 0);

  Net_Message* empty = new Net_Message;
  MessageRef hold2(empty);
  // Without a header the message has no payload size, so there is no room to fill and nothing is
  // taken.
  EXPECT_EQ(empty->parseAddBytes(data.data(), 3), 0);
}

TEST(NetMessageTest, ReleaseOfTheLastReferenceFrees)
{
  Net_Message* m = new Net_Message;
  m->addRef();
  m->addRef();
  m->releaseRef();
  EXPECT_EQ(m->getRefCount(), 1);
  // The count goes from 1 to 0 here, and m must not be used afterwards.
  m->releaseRef(); // freed; leak checkers would notice otherwise
}

// ---------------------------------------------------------------------------
// Status and lifetime

TEST(NetConnectionTest, StatusFollowsTheSocketState)
{
  const struct
  {
    // States 2, 3 and 4 count as usable and give status 0; the values below and above them give 1.
    int state, status;
  } cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 1}};
  for (auto c : cases)
  {
    FakeFixture f;
    f.fake->state = c.state;
    EXPECT_EQ(f.nc.GetStatus(), c.status) << "state " << c.state;
  }
  // A connection object without a socket behaves like a closed one: status 1, and Run() returns
  // null instead of touching the missing socket.
  Net_Connection none(nullptr);
  EXPECT_EQ(none.GetStatus(), 1);
  int sleep = 1;
  EXPECT_EQ(none.Run(&sleep), nullptr);
}

TEST(NetConnectionTest, KillClosesGracefully)
{
  FakeFixture f;
  f.nc.Kill(1);
  EXPECT_EQ(f.fake->closes, 1);
  // After Kill() the status has to be non-zero at once, without waiting for another Run().
  EXPECT_EQ(f.nc.GetStatus(), 1);
}

TEST(NetConnectionTest, DestructionReleasesUnsentMessages)
{
  Net_Message* kept = make_message(0x40, pattern(10));
  // The test's own reference keeps the message readable after the connection has been destroyed.
  kept->addRef();
  {
    FakeFixture f;
    f.fake->send_capacity = 0;
    ASSERT_EQ(f.nc.Send(kept), NET_SEND_OK);
    // This message has no owner but the queue, so the destructor has to free it.
    ASSERT_EQ(f.nc.Send(make_message(0x41, pattern(3))), NET_SEND_OK);
    // One reference from the test and one from the queue.
    EXPECT_EQ(kept->getRefCount(), 2);
    f.run();
  }
  // The queue's reference is gone although the message was not sent; what is left belongs to the
  // test.
  EXPECT_EQ(kept->getRefCount(), 1);
  kept->releaseRef();
}

// ---------------------------------------------------------------------------
// Send queue and the frame-size refusal

TEST(NetConnectionTest, QueueRefusesThe513thMessage)
{
  FakeFixture f;
  f.fake->send_capacity = 0; // nothing leaves
  for (int i = 0; i < 512; ++i) ASSERT_EQ(f.nc.Send(make_message(0x40, {})), NET_SEND_OK) << i;
  EXPECT_EQ(f.nc.GetStatus(), 0);
  Net_Message* extra = make_message(0x40, pattern(4));
  // Taken so that the count can still be read after the refusal; without it the message could be
  // freed inside Send().
  extra->addRef();
  EXPECT_EQ(f.nc.Send(extra), NET_SEND_QUEUE_FULL);
  EXPECT_EQ(extra->getRefCount(), 1); // the queue's reference was taken back
  extra->releaseRef();
  // A full queue is an error of the connection itself, unlike a message that is too large, after
  // which the session carries on.
  EXPECT_EQ(f.nc.GetStatus(), NET_CON_ERR_QUEUE_FULL);
  // A null message is accepted without effect, even on a connection that has already failed.
  EXPECT_EQ(f.nc.Send(nullptr), 0);
}

TEST(NetConnectionTest, SendRefusesWhatCannotBeOneFrameAndStaysHealthy)
{
  struct Case
  {
    const char* what;
    bool encrypt;
    // Unencrypted, the limit is the 16416 bytes a header may announce. Encrypted, it applies to
    // the plain size: 16384 bytes grow to 16 + 16 * (16384 / 16 + 1) = 16416, and 16385 is refused
    // although the same sum still gives 16416. Types have to be below 0xFF, so 0x100 is refused
    // too instead of being cut to 0.
    int type, size, result;
  } cases[] = {
    {"clear 16416", false, 0x40, 16416, NET_SEND_OK},
    {"clear 16417", false, 0x40, 16417, NET_SEND_TOO_LARGE},
    {"encrypted 16384", true, 0x40, 16384, NET_SEND_OK},
    {"encrypted 16385", true, 0x40, 16385, NET_SEND_TOO_LARGE},
    {"type 0xFF", false, 0xFF, 1, NET_SEND_TOO_LARGE},
    {"type 256", false, 0x100, 1, NET_SEND_TOO_LARGE},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    FakeFixture f;
    f.nc.m_encryption_on = c.encrypt;
    memcpy(f.nc.m_encryption_key, kKey, 32);
    EXPECT_EQ(f.nc.Send(make_message(c.type, pattern(c.size))), c.result);
    // Must run before encryption is switched off below, because the queued message is encrypted
    // when it leaves, not when it is queued.
    f.run();
    EXPECT_EQ(f.nc.GetStatus(), 0);
    // Whatever was refused, the next message still goes out as a valid frame.
    f.nc.m_encryption_on = 0;
    ASSERT_EQ(f.nc.Send(make_message(0x41, {7})), NET_SEND_OK);
    f.run();
    // The last six bytes are the 5-byte header and the single payload byte of the second message.
    const Bytes tail(f.fake->sent.end() - 6, f.fake->sent.end());
    EXPECT_EQ(tail, frame(0x41, {7}));
    // An accepted message leaves 5 + 16416 bytes in both modes, which with the 6 of the follow-up
    // makes 16427. After a refusal just those 6 may appear, so no stray header was written.
    const size_t want = c.result == NET_SEND_OK ? (c.encrypt ? 5 + 16416 : 5 + (size_t)c.size) + 6 : 6;
    EXPECT_EQ(f.fake->sent.size(), want);
  }
}

TEST(NetConnectionTest, OverlongChatLineDoesNotEndTheSession)
{
  FakeFixture f;
  // Longer than the 16416 bytes of the largest frame. The record holds a bare pointer to this
  // text, so the string has to outlive build().
  const std::string line(20000, 'x');
  mpb_chat_message chat;
  chat.parms[0] = "MSG";
  chat.parms[1] = line.c_str();
  EXPECT_EQ(f.nc.Send(chat.build()), NET_SEND_TOO_LARGE);
  // The same record object is built a second time with one string replaced.
  chat.parms[1] = "short";
  EXPECT_EQ(f.nc.Send(chat.build()), NET_SEND_OK);
  f.run();
  EXPECT_EQ(f.nc.GetStatus(), 0);
  EXPECT_EQ(f.fake->sent[0], 0xC0);
  // 5 header bytes, "MSG" with NUL (4), "short" with NUL (6) and one NUL for each of the three
  // unset strings: 18 bytes.
  EXPECT_EQ(f.fake->sent.size(), 5u + 4 + 6 + 3);
}

TEST(NetConnectionTest, QueuedMessageThatNoLongerFitsIsDroppedAtSendTime)
{
  // Queued in the clear, then encryption goes on before it leaves.
  FakeFixture f;
  // 16400 bytes fit a clear frame (up to 16416) but exceed the 16384 allowed for encrypted ones,
  // so the check in Send() has to be repeated when the message leaves.
  ASSERT_EQ(f.nc.Send(make_message(0x40, pattern(16400))), NET_SEND_OK);
  ASSERT_EQ(f.nc.Send(make_message(0x41, {})), NET_SEND_OK);
  f.nc.m_encryption_on = 1;
  memcpy(f.nc.m_encryption_key, kKey, 32);
  f.run();
  EXPECT_EQ(f.nc.GetStatus(), 0);
  EXPECT_EQ(f.nc.GetDroppedOversize(), 1);
  // The dropped message leaves no trace in the stream, not even a header, and the one behind it
  // still goes out. Being empty, that one is not encrypted.
  EXPECT_EQ(f.fake->sent, frame(0x41, {}));
}

TEST(NetConnectionTest, SendWritesFramesInOrderAsSpaceAllows)
{
  FakeFixture f;
  f.fake->send_capacity = 0;
  // 300 bytes, an empty payload in the middle, and 70000 % 16000 = 6000 bytes. The empty one
  // checks that a frame without payload does not hold up its successor.
  const Bytes a = pattern(300, 1), b = pattern(0), c = pattern(70000 % 16000, 3);
  f.nc.Send(make_message(0x10, a));
  f.nc.Send(make_message(0x11, b));
  f.nc.Send(make_message(0x12, c));
  f.run();
  // Without space not even a header may be written, and the three messages stay queued.
  EXPECT_TRUE(f.fake->sent.empty());
  EXPECT_EQ(f.nc.GetMessagesQueued(), 3);
  f.fake->send_capacity = 65536;
  int sleep = 1;
  EXPECT_EQ(f.nc.Run(&sleep), nullptr);
  // Data moved, so Run() clears the flag and the caller polls again without sleeping.
  EXPECT_EQ(sleep, 0);
  Bytes want = frame(0x10, a);
  for (const Bytes& x : {frame(0x11, b), frame(0x12, c)}) want.insert(want.end(), x.begin(), x.end());
  EXPECT_EQ(f.fake->sent, want);
  EXPECT_EQ(f.nc.GetMessagesQueued(), 0);
}

TEST(NetConnectionTest, SlowSocketKeepsTheStreamIntactAcrossCompaction)
{
  // Little send space per poll: payloads leave in pieces while new messages
  // keep arriving, so the queue is compacted many times under way.
  FakeFixture f;
  f.fake->metered = true;
  Bytes want;
  int sent_msgs = 0;
  for (int round = 0; round < 400; ++round)
  {
    // Three messages per round until 600 exist, so adding stops after 200 rounds and the remaining
    // rounds just drain. The frames average about 155 bytes against 100 to 299 bytes of space, so
    // a backlog of some 340 messages builds up, below the limit of 512 at which Send() would fail.
    for (int k = 0; k < 3 && sent_msgs < 600; ++k, ++sent_msgs)
    {
      // Sizes range from 0 to 300 in a scattered order, and the seed changes with the message, so
      // swapped or repeated pieces cannot match the expected stream.
      const Bytes payload = pattern((sent_msgs * 37) % 301, sent_msgs);
      const Bytes fr = frame(0x40 + sent_msgs % 16, payload);
      want.insert(want.end(), fr.begin(), fr.end());
      ASSERT_EQ(f.nc.Send(make_message(0x40 + sent_msgs % 16, payload)), NET_SEND_OK);
    }
    f.fake->send_capacity = 100 + round % 200;
    f.nc.m_last_recv = f.now;
    f.run();
  }
  f.fake->metered = false;
  // The rounds offer less space in total than the messages need. This much lets a single Run()
  // send the rest.
  f.fake->send_capacity = 1 << 20;
  f.run();
  EXPECT_EQ(f.nc.GetMessagesQueued(), 0);
  EXPECT_EQ(f.nc.GetStatus(), 0);
  ASSERT_EQ(f.fake->sent.size(), want.size());
  // Compares with == inside EXPECT_TRUE, so a mismatch does not print both streams of roughly
  // 93000 bytes.
  EXPECT_TRUE(f.fake->sent == want);
}

// ---------------------------------------------------------------------------
// Keepalive and timeout on the injected clock

TEST(NetConnectionTest, KeepaliveAfterSilenceOnly)
{
  FakeFixture f;
  f.nc.m_keepalive = 3;
  f.now += 3.0; // not yet: strictly later is needed
  f.run();
  EXPECT_TRUE(f.fake->sent.empty());
  // 3.5 seconds of silence now exceed the 3 of m_keepalive. Sending the keepalive restarts the
  // count, so the poll that follows at the same time adds nothing.
  f.now += 0.5;
  f.run();
  EXPECT_EQ(f.fake->sent, frame(MESSAGE_KEEPALIVE, {}));
  f.run(); // one, not one per poll
  EXPECT_EQ(f.fake->sent.size(), 5u);

  // While a message is waiting, silence is not counted and no keepalive joins it.
  f.fake->sent.clear();
  f.fake->send_capacity = 0;
  f.nc.Send(make_message(0x40, {1}));
  f.now += 5;
  // The last receive time is still 1000. Without this line the steps below would reach 1011.5,
  // more than three keepalive times later, and end in a timeout.
  f.nc.m_last_recv = f.now; // keep the receive side out of this
  f.run();
  f.fake->send_capacity = 65536;
  f.run();
  EXPECT_EQ(f.fake->sent, frame(0x40, {1}));
  // Exactly 3 seconds after the message left at 1008.5, so no keepalive is due yet. This shows
  // that ordinary messages restart the count as well.
  f.now += 3.0;
  f.run();
  EXPECT_EQ(f.fake->sent.size(), 6u);
  f.now += 0.5;
  f.run();
  EXPECT_EQ(f.fake->sent.size(), 6u + 5u);
  EXPECT_EQ(f.nc.GetStatus(), 0);
}

TEST(NetConnectionTest, TimeoutAfterThreeKeepaliveTimes)
{
  FakeFixture f;
  f.nc.m_keepalive = 3;
  // Exactly 3 * 3 seconds; the timeout needs more than that.
  f.now += 9.0;
  EXPECT_EQ(f.run(), nullptr);
  EXPECT_EQ(f.nc.GetStatus(), 0);
  // A frame keeps the connection alive from when it arrived.
  f.fake->feed(frame(MESSAGE_KEEPALIVE, {}));
  // Keepalives are handed to the caller like other messages, so the caller has to take a reference
  // to free them.
  Net_Message* m = f.run();
  ASSERT_NE(m, nullptr);
  MessageRef t(m);
  EXPECT_EQ(m->get_type(), MESSAGE_KEEPALIVE);
  f.now += 9.0;
  f.run();
  EXPECT_EQ(f.nc.GetStatus(), 0);
  // The frame was received at 1009, so the limit is 1018, and 1018.01 lies past it.
  f.now += 0.01;
  EXPECT_EQ(f.run(), nullptr);
  EXPECT_EQ(f.nc.GetStatus(), NET_CON_ERR_TIMEOUT);
  // Once set, the error stays and nothing more moves.
  f.fake->feed(frame(0x40, {}));
  EXPECT_EQ(f.run(), nullptr);
  EXPECT_EQ(f.nc.GetStatus(), NET_CON_ERR_TIMEOUT);
}

TEST(NetConnectionTest, TimesComeFromTheMonotonicClock)
{
  const double before = Net_MonotonicSeconds();
  // Without a clock argument the connection uses the monotonic one, so the start time has to lie
  // between the two readings around it.
  Net_Connection nc(new FakeConnection);
  const double after = Net_MonotonicSeconds();
  EXPECT_GE(nc.m_last_recv, before);
  EXPECT_LE(nc.m_last_recv, after);
  EXPECT_GE(nc.Now(), after);
  // Steady clock: never goes back.
  double last = Net_MonotonicSeconds();
  for (int i = 0; i < 1000; ++i)
  {
    const double t = Net_MonotonicSeconds();
    ASSERT_GE(t, last);
    last = t;
  }
  nc.m_last_send = nc.m_last_recv = 0;
  nc.ResetTimes();
  EXPECT_GE(nc.m_last_send, after);
  // Equal to the last bit, so both times come from one reading rather than two successive ones.
  EXPECT_EQ(nc.m_last_send, nc.m_last_recv);
}

// ---------------------------------------------------------------------------
// Receiving over the fake (header rules in the stream)

TEST(NetConnectionTest, BadHeadersSetErrorMinusOne)
{
  // One byte over the limit, the reserved type with an empty payload, and two lengths that would
  // be negative as signed 32-bit numbers.
  const Bytes bad[] = {header(0x40, 16417), header(0xFF, 0), header(0x40, 0x80000000u),
                       header(0x40, 0xFFFFFFFFu)};
  for (const Bytes& h : bad)
  {
    FakeFixture f;
    f.fake->feed(h);
    // Bytes behind the bad header, which must not be taken for a payload or for the next header.
    f.fake->feed(pattern(64));
    EXPECT_EQ(f.run(), nullptr);
    EXPECT_EQ(f.nc.GetStatus(), NET_CON_ERR_BAD_HEADER);
    // Nothing more is sent either.
    f.nc.Send(make_message(0x40, {}));
    f.run();
    EXPECT_TRUE(f.fake->sent.empty());
  }
}

// ---------------------------------------------------------------------------
// Encryption

TEST(NetConnectionEncryptionTest, HeaderCarriesTheEncryptedLength)
{
  // Sizes around the 16-byte block limit, and the largest one allowed.
  for (int n : {1, 15, 16, 100, 9216, 16384})
  {
    FakeFixture f;
    f.nc.m_encryption_on = 1;
    memcpy(f.nc.m_encryption_key, kKey, 32);
    const Bytes plain = pattern(n, n);
    ASSERT_EQ(f.nc.Send(make_message(0x84, plain)), NET_SEND_OK);
    f.run();
    // 16 extra bytes in front, then the data padded to the next block, with a whole block added
    // when it already fits: 15 gives 32, 16 gives 48 and 16384 gives 16416.
    const int enc = 16 + 16 * (n / 16 + 1);
    ASSERT_EQ(f.fake->sent.size(), 5u + (size_t)enc) << n;
    // The length in the header is the encrypted one, since the receiver has to collect that many
    // bytes before it can decrypt.
    EXPECT_EQ(Bytes(f.fake->sent.begin(), f.fake->sent.begin() + 5), header(0x84, (unsigned)enc));
    auto [dec, ok] = decrypt_payload(f.fake->sent.data() + 5, enc, kKey);
    ASSERT_TRUE(ok);
    EXPECT_EQ(dec, plain);
  }
}

TEST(NetConnectionEncryptionTest, EmptyPayloadsAndKeepalivesStayClear)
{
  FakeFixture f;
  f.nc.m_keepalive = 30;
  f.nc.m_encryption_on = 1;
  memcpy(f.nc.m_encryption_key, kKey, 32);
  f.nc.Send(make_message(0x40, {}));
  f.now += 10;
  f.run(); // message first, then the keepalive on a later silence
  // 31 seconds exceed the keepalive time of 30 and stay far below the timeout of 90.
  f.now += 31;
  f.run();
  Bytes want = frame(0x40, {});
  const Bytes ka = frame(MESSAGE_KEEPALIVE, {});
  want.insert(want.end(), ka.begin(), ka.end());
  // Had the empty payload been encrypted, padding would have made it 32 bytes long; here both
  // frames are bare headers.
  EXPECT_EQ(f.fake->sent, want);

  // Received empty frames are not decrypted.
  f.fake->feed(frame(MESSAGE_KEEPALIVE, {}));
  Net_Message* m = f.run_for_message();
  ASSERT_NE(m, nullptr);
  MessageRef t(m);
  EXPECT_EQ(m->get_size(), 0);
  EXPECT_EQ(f.nc.GetStatus(), 0);
}

TEST(NetConnectionEncryptionTest, ReceivedPayloadIsDecrypted)
{
  FakeFixture f;
  f.nc.m_encryption_on = 1;
  memcpy(f.nc.m_encryption_key, kKey, 32);
  const Bytes plain = pattern(5000);
  auto [enc, ok] = encrypt_payload(plain.data(), (int)plain.size(), kKey);
  ASSERT_TRUE(ok);
  f.fake->feed(frame(0x05, enc));
  Net_Message* m = f.run_for_message();
  ASSERT_NE(m, nullptr);
  MessageRef t(m);
  EXPECT_EQ(m->get_type(), 0x05);
  // The caller sees the plain 5000 bytes, and the size shrinks from the 5024 that were announced
  // in the header.
  EXPECT_EQ(message_bytes(m), plain);
}

TEST(NetConnectionEncryptionTest, DecryptionFailureGivesMinusFive)
{
  // A whole number of blocks that (for this key) does not end in valid padding.
  const Bytes garbage = pattern(48, 3);
  // Random-looking bytes can end in valid padding by chance. This confirms for this key and
  // pattern that they do not, before the loop relies on it.
  ASSERT_FALSE(decrypt_payload(garbage.data(), 48, kKey).second);
  // 16 bytes leave no data block after the leading 16, 33 and 20 are not whole blocks, and the
  // last one fails on its padding.
  const Bytes cases[] = {pattern(16), pattern(33), pattern(20), garbage};
  for (const Bytes& payload : cases)
  {
    FakeFixture f;
    f.nc.m_encryption_on = 1;
    memcpy(f.nc.m_encryption_key, kKey, 32);
    f.fake->feed(frame(0x05, payload));
    // A valid frame behind the broken one; it must not be delivered once decryption has failed.
    f.fake->feed(frame(0x40, {}));
    EXPECT_EQ(f.run_for_message(), nullptr);
    EXPECT_EQ(f.nc.GetStatus(), NET_CON_ERR_DECRYPT) << payload.size();
  }
}

// ---------------------------------------------------------------------------
// Loopback TCP with the real socket connection

template <class F>
bool poll_until(F f, int timeout_ms = 5000)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more check after the deadline, so a condition that became true during the last pause still
  // counts. It also means f runs at least once with a timeout of 0.
  return f();
}

// A Net_Connection over a real JNL_Connection to a loopback peer.
struct Loopback
{
  // Declared before nc and so destroyed after it: the connection under test goes away while its
  // peer still exists.
  sorvane_test::TcpPeer peer;
  JNL_Connection* jnl = nullptr; // owned by nc
  std::unique_ptr<Net_Connection> nc;

  bool open()
  {
    if (!peer.listening()) return false;
    // No resolver is passed, which suffices because the address below is numeric.
    jnl = new JNL_Connection(nullptr, 65536, 65536);
    jnl->connect("127.0.0.1", peer.port());
    nc.reset(new Net_Connection(jnl));
    int sleep = 1;
    // The socket makes progress inside Run(), so one call is needed to start connecting before
    // accept() waits for it.
    nc->Run(&sleep);
    if (!peer.accept(5000)) return false;
    return poll_until([&] {
      nc->Run(&sleep);
      return jnl->get_state() == JNL_IConnection::STATE_CONNECTED;
    });
  }

  // Writes bytes past the framing code, so broken headers and partial frames can be produced.
  bool send_raw(const Bytes& b) { return peer.send(b.data(), b.size()); }

  // Polls until a message arrives or the connection fails.
  Net_Message* next_message(int timeout_ms = 5000)
  {
    Net_Message* got = nullptr;
    poll_until(
      [&] {
        int sleep = 1;
        got = nc->Run(&sleep);
        // Ends at the first message, because a further Run() could return another and overwrite
        // the pointer, losing the first. On failure or timeout the result is null.
        return got != nullptr || nc->GetStatus() != 0;
      },
      timeout_ms);
    return got;
  }

};

class NetConnectionLoopbackTest : public ::testing::Test
{
protected:
  // A fatal failure in SetUp() makes the framework skip the test body, so the tests can rely on an
  // open connection.
  void SetUp() override { ASSERT_TRUE(lb.open()); }
  Loopback lb;
};

TEST(NetConnectionLoopbackLimitsTest, LengthFieldLimits)
{
  struct Case
  {
    const char* what;
    int type;
    unsigned int len;
    bool accepted;
  } cases[] = {
    {"16416 accepted", 0x05, 16416, true},
    {"16417 refused", 0x05, 16417, false},
    {"top bit refused", 0x05, 0x80000000u | 16, false},
    {"type 0xFF refused", 0xFF, 16, false},
    {"empty payload", 0x03, 0, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new connection per case, since a refused header leaves the old one in its error state for
    // good.
    Loopback lb;
    ASSERT_TRUE(lb.open());
    Bytes f = header(c.type, c.len);
    // For oversized lengths just 16 bytes follow, so the refusal has to come from the header
    // alone, without waiting for the announced payload.
    const Bytes body = pattern(c.len > 16416 ? 16 : (int)c.len, 5);
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_TRUE(lb.send_raw(f));
    Net_Message* m = lb.next_message();
    if (c.accepted)
    {
      ASSERT_NE(m, nullptr);
      MessageRef t(m);
      EXPECT_EQ(m->get_type(), c.type);
      EXPECT_EQ(message_bytes(m), body);
      EXPECT_EQ(lb.nc->GetStatus(), 0);
    }
    else
    {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(lb.nc->GetStatus(), NET_CON_ERR_BAD_HEADER);
    }
  }
}
TEST_F(NetConnectionLoopbackTest, HeaderAndPayloadSplitAcrossWrites)
{
  const Bytes body = pattern(10000, 9);
  const Bytes f = frame(0x05, body);
  struct Piece
  {
    // The whole frame is 10005 bytes. The last piece in the table covers 9004 of them and stops
    // one byte short, so no Run() inside the loop can complete the message.
    size_t from, to;
    int left_in_socket; // bytes the framing leaves unread after one Run
  } pieces[] = {
    {0, 2, 2},            // header incomplete: left for later
    {2, 5, 0},            // header complete: taken
    {5, 1000, 0},         // payload taken as it comes
    {1000, f.size() - 1, 0}, // more than one 8192-byte peek
  };
  int sleep = 1;
  for (const Piece& p : pieces)
  {
    // Bytes left over from the previous piece count too: the first 2 stay in the socket, so the
    // second piece has to bring the total to 5.
    const int before = lb.jnl->recv_bytes_available();
    ASSERT_TRUE(lb.send_raw(Bytes(f.begin() + (long)p.from, f.begin() + (long)p.to)));
    ASSERT_TRUE(poll_until([&] {
      // Runs the socket directly rather than through nc, so the bytes pile up unread and the
      // single Run() below sees the complete piece.
      lb.jnl->run();
      return lb.jnl->recv_bytes_available() == before + (int)(p.to - p.from);
    }));
    EXPECT_EQ(lb.nc->Run(&sleep), nullptr);
    EXPECT_EQ(lb.jnl->recv_bytes_available(), p.left_in_socket) << p.from;
  }
  ASSERT_TRUE(lb.send_raw(Bytes(f.end() - 1, f.end())));
  Net_Message* m = lb.next_message();
  ASSERT_NE(m, nullptr);
  MessageRef t(m);
  EXPECT_EQ(m->get_type(), 0x05);
  EXPECT_EQ(message_bytes(m), body);
  EXPECT_EQ(lb.nc->GetStatus(), 0);
}

TEST_F(NetConnectionLoopbackTest, TwoFramesInOneWriteComeOutOfTwoRuns)
{
  Bytes both = frame(0x02, {120, 0, 16, 0});
  const Bytes second = frame(0xC0, {'M', 'S', 'G', 0});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(lb.send_raw(both));
  ASSERT_TRUE(poll_until([&] {
    lb.jnl->run();
    // Both frames, 9 + 9 bytes, have to be in the socket before the first Run(), otherwise the
    // second could simply arrive later.
    return lb.jnl->recv_bytes_available() == (int)both.size();
  }));
  int sleep = 1;
  Net_Message* a = lb.nc->Run(&sleep);
  ASSERT_NE(a, nullptr);
  MessageRef ta(a);
  EXPECT_EQ(a->get_type(), 0x02);
  // The flag is cleared because a message was delivered. A caller that slept here would delay the
  // second frame, which is already waiting.
  EXPECT_EQ(sleep, 0);
  Net_Message* b = lb.nc->Run(&sleep);
  ASSERT_NE(b, nullptr);
  MessageRef tb(b);
  EXPECT_EQ(b->get_type(), 0xC0);
  EXPECT_EQ(lb.nc->Run(&sleep), nullptr);
}

// The session thread sleeps only while want-sleep stays set: a Run that
// moved nothing must leave it alone, before and after traffic, or the thread
// spins for as long as the room is quiet.
TEST(NetConnectionTest, IdleRunLeavesWantSleepSet)
{
  FakeFixture f;
  auto runOnce = [&](Net_Message** got = nullptr) {
    // Set to 1 before the call, so a 0 afterwards can come just from this Run().
    int sleep = 1;
    Net_Message* m = f.nc.Run(&sleep);
    if (got) *got = m;
    else EXPECT_EQ(m, nullptr);
    return sleep;
  };
  EXPECT_EQ(runOnce(), 1) << "fresh connection";
  f.nc.Send(make_message(0x10, pattern(10)));
  EXPECT_EQ(runOnce(), 0) << "sent a frame";
  EXPECT_EQ(runOnce(), 1) << "nothing left to send";
  f.fake->feed(frame(0x20, pattern(5)));
  Net_Message* m = nullptr;
  EXPECT_EQ(runOnce(&m), 0) << "received a frame";
  ASSERT_NE(m, nullptr);
  MessageRef t(m);
  EXPECT_EQ(runOnce(), 1) << "nothing left to receive";
  f.fake->feed(header(0x20, 8));
  // Taking the five header bytes counts as progress even though no message is complete. The next
  // poll, with nothing new, leaves the flag alone.
  EXPECT_EQ(runOnce(), 0) << "a header waits for its payload";
  EXPECT_EQ(runOnce(), 1) << "still waiting, nothing new";
  EXPECT_EQ(f.nc.GetStatus(), 0);
}

TEST_F(NetConnectionLoopbackTest, IdleRunOverASocketLeavesWantSleepSet)
{
  // Repeated, so an effect left over from connecting would show up as well.
  for (int i = 0; i < 3; i++)
  {
    int sleep = 1;
    EXPECT_EQ(lb.nc->Run(&sleep), nullptr);
    EXPECT_EQ(sleep, 1) << i;
  }
}

TEST_F(NetConnectionLoopbackTest, SentFramesArriveIntact)
{
  // The largest payload that fits a clear frame.
  const Bytes big = pattern(16416, 2);
  ASSERT_EQ(lb.nc->Send(make_message(0x05, big)), NET_SEND_OK);
  ASSERT_EQ(lb.nc->Send(make_message(0x40, {})), NET_SEND_OK);
  Bytes want = frame(0x05, big);
  const Bytes e = frame(0x40, {});
  want.insert(want.end(), e.begin(), e.end());
  std::string got;
  ASSERT_TRUE(poll_until([&] {
    int sleep = 1;
    // Sending happens inside Run(), so it has to alternate with reading at the peer until
    // everything has arrived.
    lb.nc->Run(&sleep);
    got += lb.peer.recv_some(1);
    // The loop ends at 16421 + 5 = 16426 bytes or more; surplus bytes would then fail the
    // comparison below.
    return got.size() >= want.size();
  }));
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

} // namespace
