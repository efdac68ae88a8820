/*
 * Drives JNL_Connection against a live TCP peer on the loopback interface and checks its states,
 * error texts, line reading, ring buffers, limits and closing. Sent data waits in the connection's
 * queue until run() moves it, so the tests queue or request something and then call pump() until a
 * condition holds. The fixture owns the peer: open() connects to it and accepts, and deliver()
 * brings its bytes into the receive ring. The connect has to be started before the peer can
 * accept, and reads from the peer follow the runs that emptied the send queue.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/asyncdns.h"
#include "net/connection.h"
#include "net/httpget.h"
#include "support/tcp_peer.h"

using sorvane_test::ConnectLoopback;
using sorvane_test::RefusedPort;
using sorvane_test::TcpPeer;

namespace
{
using Clock = std::chrono::steady_clock;

// Runs the connection until done() holds or the time is up.
bool pump(JNL_IConnection& c, const std::function<bool()>& done, int timeout_ms = 5000)
{
  // A steady clock keeps the limit right even if the system time is changed during a run.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    // Runs before testing, so the connection gets at least one turn even with a timeout of 0. The
    // condition is also tested before the deadline, so success on the last turn still counts.
    c.run();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // Gives the kernel and a peer on another thread time to act, without spinning at full load.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A resolver that answers from a fixed result and counts the requests.
struct FixedResolver : JNL_IAsyncDNS
{
  // Returned unchanged by resolve(). With 0 the address is written as well; with -1 the connection
  // ends in its error state, as the "lookup failed" case expects.
  int result;
  unsigned int addr;
  // Lets a test prove that no lookup was asked for at all.
  int calls = 0;
  FixedResolver(int r, unsigned int a = 0) : result(r), addr(a) {}
  int resolve(const char*, unsigned int* out) override
  {
    calls++;
    if (result == 0) *out = addr;
    return result;
  }
  int reverse(unsigned int, char*) override { return -1; }
};

// Google Test builds a new fixture for each test, so a peer and its leftover bytes are not shared
// between tests.
class ConnectionTest : public ::testing::Test
{
protected:
  // A connection to the peer, connected and accepted.
  std::unique_ptr<JNL_Connection> open(int sendsize = 4096, int recvsize = 4096)
  {
    // No resolver is needed, because the address below is numeric.
    auto c = std::make_unique<JNL_Connection>(nullptr, sendsize, recvsize);
    c->connect("127.0.0.1", peer.port());
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function with a
    // result cannot do. A failed connect is therefore reported here and the test goes on.
    EXPECT_TRUE(pump(*c, [&] { return c->get_state() == JNL_IConnection::STATE_CONNECTED; }));
    EXPECT_TRUE(peer.accept());
    return c;
  }

  // Sends bytes from the peer and runs c until they have all arrived.
  void deliver(JNL_IConnection& c, const std::string& bytes)
  {
    // Unread bytes from an earlier delivery must not satisfy the wait: with 2 left over and 3
    // sent, it waits for 5. The receive ring needs room for the sum, or the wait times out.
    const int before = c.recv_bytes_available();
    ASSERT_TRUE(peer.send(bytes));
    ASSERT_TRUE(pump(c, [&] { return c.recv_bytes_available() >= before + (int)bytes.size(); }));
  }

  TcpPeer peer;
};

TEST_F(ConnectionTest, FailuresReportTheirTexts)
{
  RefusedPort refused;
  FixedResolver failing(-1);
  // Each case holds a function, not arguments, because the cases use both overloads of connect():
  // host and port, or socket and address.
  const struct
  {
    const char* name;
    std::function<void(JNL_Connection&)> start;
    JNL_IAsyncDNS* dns;
    const char* error;
  } cases[] = {
      {"empty host", [](JNL_Connection& c) { c.connect("", 80); }, nullptr, "empty hostname"},
      {"refused", [&](JNL_Connection& c) { c.connect("127.0.0.1", refused.port()); }, nullptr, "connecting to host"},
      {"name without resolver", [](JNL_Connection& c) { c.connect("localhost", 80); }, nullptr, "resolving hostname"},
      {"lookup failed", [](JNL_Connection& c) { c.connect("nowhere.invalid", 80); }, &failing, "resolving hostname"},
      {"invalid socket", [](JNL_Connection& c) { c.connect(-1, nullptr); }, nullptr,
       "invalid socket passed to connect"},
  };
  for (const auto& tc : cases)
  {
    JNL_Connection c(tc.dns, 1024, 1024);
    // A new connection has an empty error text, not a null one.
    EXPECT_STREQ(c.get_errstr(), "");
    EXPECT_EQ(c.get_state(), JNL_IConnection::STATE_NOCONNECTION);
    tc.start(c);
    // Pumping covers failures set by connect() itself as well as those that show up in a later
    // run().
    EXPECT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_ERROR; })) << tc.name;
    EXPECT_STREQ(c.get_errstr(), tc.error) << tc.name;
    c.run(); // the error state is final
    EXPECT_EQ(c.get_state(), JNL_IConnection::STATE_ERROR) << tc.name;
  }
}

TEST_F(ConnectionTest, NumericAddressNeedsNoLookupAndConnectsOnFirstRun)
{
  // The result is of no importance here; the resolver is present so that its call count can show
  // it was passed over.
  FixedResolver dns(1);
  JNL_Connection c(&dns, 1024, 1024);
  c.connect("127.0.0.1", peer.port());
  // Even a numeric address starts in the resolving state. connect() leaves the conversion to the
  // first run().
  EXPECT_EQ(c.get_state(), JNL_IConnection::STATE_RESOLVING);
  c.run();
  // A loopback connect may or may not have completed by the end of one run, so both states are
  // right.
  EXPECT_TRUE(c.get_state() == JNL_IConnection::STATE_CONNECTING || c.get_state() == JNL_IConnection::STATE_CONNECTED);
  EXPECT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_CONNECTED; }));
  EXPECT_EQ(dns.calls, 0);
  // Addresses are reported in network byte order, hence htonl, while the port compares directly
  // with the number given to connect().
  EXPECT_EQ(c.get_remote(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(c.get_remote_port(), peer.port());
  EXPECT_EQ(c.get_interface(), htonl(INADDR_LOOPBACK));
}

TEST_F(ConnectionTest, LocalhostThroughItsOwnResolver)
{
  JNL_Connection c(JNL_CONNECTION_AUTODNS, 1024, 1024);
  c.connect("localhost", peer.port());
  ASSERT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_CONNECTED; }));
  ASSERT_TRUE(peer.accept());
  ASSERT_EQ(c.send_string("ping"), 0);
  // An empty queue means that the bytes were handed to the socket, so the peer's read below has
  // something to wait for.
  EXPECT_TRUE(pump(c, [&] { return c.send_bytes_in_queue() == 0; }));
  EXPECT_EQ(peer.recv_exact(4), "ping");
}

TEST_F(ConnectionTest, AdoptsAConnectedSocket)
{
  sockaddr_in addr;
  int fd = ConnectLoopback(peer.port(), &addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer.accept());
  JNL_Connection c(JNL_CONNECTION_AUTODNS, 1024, 1024);
  // An adopted socket counts as connected at once, without a run(). The remote address is taken
  // from addr.
  c.connect(fd, &addr);
  EXPECT_EQ(c.get_state(), JNL_IConnection::STATE_CONNECTED);
  EXPECT_EQ(c.get_socket(), fd);
  EXPECT_EQ(c.get_remote(), htonl(INADDR_LOOPBACK));
  deliver(c, "hello\n");
  char line[16];
  EXPECT_EQ(c.recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "hello");
}

// True when a program started from here (as a host starts a browser) would
// find fd open: a child looks for it after exec.
bool inheritedByAChild(int fd)
{
  // The shell's test exits with 0 if the descriptor is listed for that process. The text is built
  // before the fork, so the child has nothing to do but exec.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  const pid_t pid = fork();
  if (pid == 0)
  {
    execl("/bin/sh", "sh", "-c", probe.c_str(), (char*)nullptr);
    // Reached if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  // A failed fork or wait, or a child ended by a signal, counts as inherited, so the tests that
  // expect false fail instead of passing unnoticed.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return true;
  return WEXITSTATUS(status) == 0;
}

// Every socket of the transport is closed on exec: made so from the start,
// and an adopted one made so on adoption.
TEST_F(ConnectionTest, SocketsAreNotInheritedByProgramsTheHostStarts)
{
  const struct
  {
    const char* name;
    std::function<int(JNL_Connection&)> open; // the socket under test
  } cases[] = {
      {"numeric address",
       [&](JNL_Connection& c) {
         c.connect("127.0.0.1", peer.port());
         return c.get_socket();
       }},
      {"name through the connection's resolver",
       [&](JNL_Connection& c) {
         // The socket can be examined right after connect(), before the name has been resolved.
         c.connect("localhost", peer.port());
         return c.get_socket();
       }},
      {"adopted socket",
       [&](JNL_Connection& c) {
         const int fd = ConnectLoopback(peer.port());
         // Shows that the flag found later was set by the adoption and was not there beforehand.
         EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "the fixture's socket starts inheritable";
         c.connect(fd, nullptr);
         return c.get_socket();
       }},
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    JNL_Connection c(JNL_CONNECTION_AUTODNS, 1024, 1024);
    const int fd = tc.open(c);
    ASSERT_GE(fd, 0);
    // Checks the flag itself first, then its effect on a real child process.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(inheritedByAChild(fd));
  }

  // The HTTP client's request goes out over such a connection too.
  JNL_HTTPGet http(JNL_CONNECTION_AUTODNS, 4096);
  http.connect(("http://127.0.0.1:" + std::to_string(peer.port()) + "/serverlist.php").c_str());
  // One run is enough to look at the socket; the peer neither accepts nor answers in this test.
  http.run();
  ASSERT_NE(http.get_con(), nullptr);
  const int fd = http.get_con()->get_socket();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(inheritedByAChild(fd));
}

struct LineCase
{
  const char* name;
  std::string input;
  // Counts ended lines; text after the last line end is not included.
  int lines_available;
  // Length of the first line with its line end: "a\r\n" gives 3. It is 0 when there is no line
  // end.
  int first_linelen;
  // Result 0 means that the line end was found and consumed, 1 that the text ran out before one.
  std::vector<std::pair<std::string, int>> reads; // (line, result) in order
};

TEST_F(ConnectionTest, LineEndRules)
{
  // CR and LF next to each other, in either order, make one line end; the same character twice
  // makes two. So "a\r\nb\n\nc" reads as "a", "b", an empty line and the unfinished "c".
  const LineCase cases[] = {
      {"mixed ends", std::string("a\r\nb\n\nc"), 3, 3, {{"a", 0}, {"b", 0}, {"", 0}, {"c", 1}}},
      {"LF CR is one", std::string("x\n\ry\r"), 2, 3, {{"x", 0}, {"y", 0}}},
      {"CR CR is two", std::string("x\r\ry\n"), 3, 2, {{"x", 0}, {"", 0}, {"y", 0}}},
      {"no line end", std::string("abc"), 0, 0, {{"abc", 1}}},
      {"empty lines", std::string("\r\n\r\n"), 2, 2, {{"", 0}, {"", 0}}},
  };
  for (const LineCase& tc : cases)
  {
    // A peer and connection of its own for each case keep the leftovers of a failed case out of
    // the next.
    TcpPeer p;
    JNL_Connection c(nullptr, 256, 256);
    c.connect("127.0.0.1", p.port());
    ASSERT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_CONNECTED; }));
    ASSERT_TRUE(p.accept());
    ASSERT_TRUE(p.send(tc.input));
    // Waits for the whole input, since what a CR or LF counts for depends on the byte that follows
    // it.
    ASSERT_TRUE(pump(c, [&] { return c.recv_bytes_available() == (int)tc.input.size(); })) << tc.name;
    EXPECT_EQ(c.recv_lines_available(), tc.lines_available) << tc.name;
    EXPECT_EQ(c.recv_get_linelen(), tc.first_linelen) << tc.name;
    for (const auto& want : tc.reads)
    {
      char line[64];
      EXPECT_EQ(c.recv_line(line, sizeof(line)), want.second) << tc.name << " / " << want.first;
      EXPECT_EQ(std::string(line), want.first) << tc.name;
    }
    EXPECT_EQ(c.recv_bytes_available(), 0) << tc.name;
  }
}

TEST_F(ConnectionTest, LoneCarriageReturnLeavesALateLineFeedAsAnEmptyLine)
{
  auto c = open();
  char line[32];
  // The CR is the last byte received, so the line ends there without waiting for a possible LF.
  // When the LF arrives later, its partner has already been consumed and it ends an empty line of
  // its own.
  deliver(*c, "a\r");
  EXPECT_EQ(c->recv_get_linelen(), 2);
  EXPECT_EQ(c->recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "a");
  deliver(*c, "\nb\n");
  EXPECT_EQ(c->recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(c->recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "b");
}

TEST_F(ConnectionTest, RecvLineLimits)
{
  auto c = open();
  deliver(*c, "abcdef\n");
  char line[8];

  // Too small for any character: nothing consumed; 0 or less writes nothing at all.
  for (int max : {0, -1})
  {
    memset(line, 'Z', sizeof(line));
    EXPECT_EQ(c->recv_line(line, max), 1) << max;
    EXPECT_EQ(line[0], 'Z') << max;
  }
  // A size of 1 has room for the terminator alone: the text becomes empty, and all 7 bytes stay in
  // the ring.
  EXPECT_EQ(c->recv_line(line, 1), 1);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(c->recv_bytes_available(), 7);

  EXPECT_EQ(c->recv_line(line, 3), 1); // stops after 2 characters
  EXPECT_STREQ(line, "ab");
  // Four characters and the terminator fill the size of 5. The line end is still unread, so the
  // result is 1, and the next call returns that end as an empty line with result 0.
  EXPECT_EQ(c->recv_line(line, 5), 1);
  EXPECT_STREQ(line, "cdef");
  EXPECT_EQ(c->recv_line(line, 5), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(c->recv_bytes_available(), 0);
  EXPECT_EQ(c->recv_line(line, 5), 1); // nothing available
  EXPECT_STREQ(line, "");
}

TEST_F(ConnectionTest, SendIsAllOrNothing)
{
  auto c = open(100, 1024);
  EXPECT_EQ(c->send_bytes_available(), 100);
  ASSERT_EQ(c->send("x", 1), 0);
  const std::string big(100, 'y');
  // 100 bytes do not fit in the 99 that are free. Nothing is queued in part: the queue still holds
  // 1 byte afterwards, and exactly 99 more are accepted.
  EXPECT_EQ(c->send(big.data(), 100), -1);
  EXPECT_EQ(c->send_bytes(big.data(), 100), -1);
  EXPECT_EQ(c->send_bytes_in_queue(), 1);
  EXPECT_EQ(c->send_bytes_available(), 99);
  EXPECT_EQ(c->send(big.data(), 99), 0);
  EXPECT_EQ(c->send_bytes_available(), 0);
  EXPECT_EQ(c->send("z", 1), -1);

  // run() has not been called since the first send, so the 100 queued bytes are still in the ring
  // and are dropped here. The peer must therefore see "after flush" as its first bytes.
  c->flush_send();
  EXPECT_EQ(c->send_bytes_in_queue(), 0);
  EXPECT_EQ(c->send_string("after flush"), 0);
  ASSERT_TRUE(pump(*c, [&] { return c->send_bytes_in_queue() == 0; }));
  EXPECT_EQ(peer.recv_exact(11), "after flush");
}

TEST_F(ConnectionTest, RingsWrapAndKeepByteOrder)
{
  // Chunks of 11 do not divide a 16-byte ring: if the write position runs on, the second starts at
  // offset 11 and is split into 5 and 6 bytes.
  auto c = open(16, 16);
  std::string sent_all, got_all;
  for (int i = 0; i < 40; i++)
  {
    std::string chunk;
    // The alphabet continues from one chunk to the next, so a lost, repeated or swapped piece
    // changes the text.
    for (int k = 0; k < 11; k++) chunk += (char)('a' + (i * 11 + k) % 26);
    ASSERT_EQ(c->send(chunk.data(), (int)chunk.size()), 0);
    sent_all += chunk;
    ASSERT_TRUE(pump(*c, [&] { return c->send_bytes_in_queue() == 0; }));
  }
  EXPECT_EQ(peer.recv_exact(sent_all.size()), sent_all);

  // Receiving: 16-byte ring, taken 5 at a time, with a peek across the wrap.
  ASSERT_TRUE(peer.send(sent_all));
  char buf[16];
  ASSERT_TRUE(pump(*c, [&] {
    // Takes at most one piece per run, so the ring is refilled while it still holds data.
    if (c->recv_bytes_available() >= 5)
    {
      char peeked[5];
      EXPECT_EQ(c->peek_bytes(peeked, 5), 5);
      // Without a buffer, peek still returns the count, and it consumes nothing, as the read below
      // shows.
      EXPECT_EQ(c->peek_bytes(nullptr, 5), 5);
      int n = c->recv_bytes(buf, 5);
      EXPECT_EQ(memcmp(peeked, buf, 5), 0);
      got_all.append(buf, (size_t)n);
    }
    // Takes a tail shorter than 5 once it has fully arrived. The 440 bytes are 88 pieces of 5, so
    // here the tail has length 0.
    if (sent_all.size() - got_all.size() < 5 && c->recv_bytes_available() == (int)(sent_all.size() - got_all.size()))
    {
      int n = c->recv_bytes(buf, sizeof(buf));
      got_all.append(buf, (size_t)n);
    }
    return got_all.size() == sent_all.size();
  }));
  EXPECT_EQ(got_all, sent_all);
}

TEST_F(ConnectionTest, FullReceiveRingIsNotTakenForThePeerClosing)
{
  auto c = open(64, 16);
  deliver(*c, std::string(16, 'q'));
  ASSERT_TRUE(peer.send("rest"));
  // With the ring full there is no room to receive into, and a socket read of length 0 returns 0,
  // just as it does at the end of the stream. The connection has to tell the two apart and stay
  // connected.
  for (int i = 0; i < 50; i++)
  {
    int got = -1;
    c->run(-1, -1, nullptr, &got);
    ASSERT_EQ(got, 0);
    ASSERT_EQ(c->get_state(), JNL_IConnection::STATE_CONNECTED) << "run " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  char buf[16];
  // Emptying the ring makes room for the 4 bytes that were still waiting.
  EXPECT_EQ(c->recv_bytes(buf, 16), 16);
  ASSERT_TRUE(pump(*c, [&] { return c->recv_bytes_available() == 4; }));
  EXPECT_EQ(c->recv_bytes(buf, 16), 4);
  EXPECT_EQ(std::string(buf, 4), "rest");
}

TEST_F(ConnectionTest, RunLimitsAndCounts)
{
  auto c = open(1024, 1024);
  ASSERT_EQ(c->send_string("0123456789"), 0);
  // Starting at -1 shows that run() really writes the counts, even when a count is 0.
  int sent = -1, received = -1;
  c->run(4, 0, &sent, &received);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(c->send_bytes_in_queue(), 6);
  ASSERT_TRUE(pump(*c, [&] { return c->send_bytes_in_queue() == 0; }));
  EXPECT_EQ(peer.recv_exact(10), "0123456789");

  ASSERT_TRUE(peer.send("abcdefgh"));
  ASSERT_TRUE(pump(*c, [&] {
    c->run(-1, 3, &sent, &received);
    EXPECT_LE(received, 3);
    return c->recv_bytes_available() == 8;
  }));
}

TEST_F(ConnectionTest, GracefulCloseDeliversEverythingQueued)
{
  auto c = open(65536, 1024);
  // A small buffer at the peer and a large send queue make it likely that sending takes many runs,
  // with the close pending meanwhile.
  peer.set_recv_buffer(4096);
  std::string data(60000, 0);
  // The first term repeats after 256 bytes, and the shifted one makes each block differ from the
  // one before: byte 0 is 0, byte 256 is 1. A lost or moved block is noticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 + (i >> 8));
  ASSERT_EQ(c->send(data.data(), (int)data.size()), 0);
  c->close(0);
  EXPECT_EQ(c->get_state(), JNL_IConnection::STATE_CLOSING);

  std::string got;
  ASSERT_TRUE(pump(*c, [&] {
    // The peer has to read during the wait; otherwise its full buffer could hold up the sending
    // and with it the close.
    got += peer.recv_some(1);
    return c->get_state() == JNL_IConnection::STATE_CLOSED;
  }));
  EXPECT_EQ(c->send_bytes_in_queue(), 0);
  // The connection can be closed while bytes are still on their way through the kernel, so the
  // rest is read until the peer sees the end.
  got += peer.recv_until_closed();
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(got.size(), data.size());
  // Compared as a truth value, so that a failure does not print two texts of 60000 bytes.
  EXPECT_TRUE(got == data);
}

TEST_F(ConnectionTest, QuickCloseDropsEverything)
{
  auto c = open(1024, 1024);
  deliver(*c, "unread");
  ASSERT_EQ(c->send_string("unsent"), 0);
  c->close(1);
  EXPECT_EQ(c->get_state(), JNL_IConnection::STATE_CLOSED);
  EXPECT_EQ(c->get_socket(), -1);
  EXPECT_EQ(c->recv_bytes_available(), 0);
  EXPECT_EQ(c->send_bytes_in_queue(), 0);
  EXPECT_EQ(c->get_interface(), 0u);
  // Nothing ran between send_string() and the close, so "unsent" never left the queue.
  EXPECT_EQ(peer.recv_until_closed(), "");
  EXPECT_TRUE(peer.closed());

  JNL_Connection idle(nullptr, 64, 64); // a non-quick close outside connected does nothing
  idle.close(0);
  EXPECT_EQ(idle.get_state(), JNL_IConnection::STATE_NOCONNECTION);
}

TEST_F(ConnectionTest, PeerClosingLeavesReceivedBytesReadable)
{
  auto c = open(1024, 1024);
  ASSERT_TRUE(peer.send("last words\n"));
  peer.close_connection();
  // The wait ends with the close, before anything is read. Unlike close(1), a close by the peer
  // keeps the receive ring.
  ASSERT_TRUE(pump(*c, [&] { return c->get_state() == JNL_IConnection::STATE_CLOSED; }));
  char line[32];
  EXPECT_EQ(c->recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "last words");
}

// A request and answer with the peer on its own thread, ended by our close.
TEST_F(ConnectionTest, ScriptedConversation)
{
  // The six bytes are "hello\n". The pauses split the answer, so the connection has to put "world"
  // together from two sends.
  peer.play({TcpPeer::Accept(), TcpPeer::Recv(6), TcpPeer::Pause(5), TcpPeer::Send("wor"), TcpPeer::Pause(5),
             TcpPeer::Send("ld\r\n"), TcpPeer::RecvUntilClose()});
  JNL_Connection c(nullptr, 64, 64);
  c.connect("127.0.0.1", peer.port());
  ASSERT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_CONNECTED; }));
  ASSERT_EQ(c.send_string("hello\n"), 0);
  ASSERT_TRUE(pump(c, [&] { return c.recv_lines_available() == 1; }));
  char line[16];
  EXPECT_EQ(c.recv_line(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "world");
  ASSERT_EQ(c.send_string("bye"), 0);
  // "bye" is still queued at this point; the graceful close must send it first, as the peer's
  // record shows.
  c.close(0);
  ASSERT_TRUE(pump(c, [&] { return c.get_state() == JNL_IConnection::STATE_CLOSED; }));
  // The peer's thread must have finished before its result and record are read.
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.script_ok());
  EXPECT_EQ(peer.received(), "hello\nbye");
}

// Atomic because the signal handler changes it while the test's own code may be running.
std::atomic<int> g_sigpipes{0};
void count_sigpipe(int) { g_sigpipes++; }

TEST_F(ConnectionTest, SendingToAClosedPeerRaisesNoSignal)
{
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  // By default this signal would end the whole test program; counting it turns that into an
  // ordinary failure.
  sa.sa_handler = count_sigpipe;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &sa, &old), 0);
  g_sigpipes = 0;

  auto c = open(4096, 1024);
  peer.reset_connection();
  const std::string chunk(1000, 'p');
  // Send only (no receive), so the connection keeps writing into the dead socket.
  for (int i = 0; i < 50; i++)
  {
    // The send ring holds four chunks, so it may fill up once writing fails. The check skips the
    // send then.
    if (c->send_bytes_available() >= (int)chunk.size()) c->send(chunk.data(), (int)chunk.size());
    c->run(-1, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Puts the earlier handler back, so later tests run with the process as they found it.
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(g_sigpipes.load(), 0);
  c->run(); // the receive side now notices the reset
  EXPECT_EQ(c->get_state(), JNL_IConnection::STATE_CLOSED);
}

TEST(JnlAddressTextTest, DottedTextBothWays)
{
  EXPECT_EQ(JNL::open_socketlib(), 0);
  JNL::close_socketlib();

  const struct
  {
    const char* text;
    unsigned int addr; // host order
  } good[] = {{"10.0.0.1", 0x0a000001u}, {"127.0.0.1", 0x7f000001u}, {"1.2.3.4", 0x01020304u}};
  // The result is in network byte order, so the host-order table value is converted.
  for (const auto& g : good) EXPECT_EQ(JNL::ipstr_to_addr(g.text), htonl(g.addr)) << g.text;
  // All of these give the all-ones value. "1.2.3" is among them, although inet_aton would take it
  // as a short form.
  for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4x", "1.2.3.4.5"})
    EXPECT_EQ(JNL::ipstr_to_addr(bad), 0xffffffffu) << bad;
  EXPECT_EQ(JNL::ipstr_to_addr(nullptr), 0xffffffffu);

  const struct
  {
    int size;
    const char* want;
  } sizes[] = {{16, "10.0.0.1"}, {9, "10.0.0.1"}, {8, "10.0.0."}, {4, "10."}, {1, ""}};
  for (const auto& s : sizes)
  {
    char buf[20];
    // The fill makes a missing terminator show up as trailing letters.
    memset(buf, 'Z', sizeof(buf));
    JNL::addr_to_ipstr(htonl(0x0a000001u), buf, s.size);
    EXPECT_STREQ(buf, s.want) << s.size;
  }
  for (int size : {0, -5})
  {
    char buf[4] = {'Z', 'Z', 'Z', 'Z'};
    JNL::addr_to_ipstr(htonl(0x0a000001u), buf, size);
    EXPECT_EQ(buf[0], 'Z') << size;
  }
}

} // namespace
