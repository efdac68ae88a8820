/*
 * Tests an HTTP client over loopback: the exact bytes it sends, how it reads an answer, and the
 * error text it leaves behind. A test calls connect() and then polls run() on its own thread,
 * draining received bytes between calls, until run() gives 1 or -1. Scripted answers come from
 * HttpServer; TcpPeer takes its place where a test must decide which bytes arrive together.
 * Status, headers and errors are then read from the same client object, which may be connected
 * again.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/asyncdns.h"
#include "net/httpget.h"
#include "support/http_server.h"
#include "support/tcp_peer.h"

using sorvane_test::HttpRequest;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;
using sorvane_test::RefusedPort;
using sorvane_test::TcpPeer;

namespace
{
using Clock = std::chrono::steady_clock;

struct Fetched
{
  int result = 0; // last run(): 1 done, -1 failed, 0 timed out
  std::string body;
  int max_buffered = 0;
};

// Moves what the client has buffered into f.body. It has to be called between calls of run(),
// since a body larger than the receive ring can only go on arriving once room has been made.
void drain(JNL_HTTPGet& g, Fetched& f)
{
  char buf[4096];
  for (;;)
  {
    int avail = g.bytes_available();
    if (avail > f.max_buffered) f.max_buffered = avail;
    if (avail < 1) break;
    int n = g.get_bytes(buf, (int)sizeof(buf));
    // Leaving on zero keeps the loop from spinning, and leaving on a negative count keeps it from
    // becoming a huge size_t below.
    if (n < 1) break;
    f.body.append(buf, (size_t)n);
  }
}

// Drives a request to its end the way the session thread does.
Fetched fetch(JNL_HTTPGet& g, int timeout_ms = 10000)
{
  Fetched f;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline)
  {
    f.result = g.run();
    // Drained before the result is looked at, so bytes that came in with the very call that ended
    // the request still reach the body.
    drain(g, f);
    if (f.result != 0) return f;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  f.result = 0;
  return f;
}

// Steps the client until done() holds, and gives false on an error or when time is up. Nothing is
// drained here, so body bytes already received stay for a later fetch(). A run() result of 1 does
// not end the loop; done() still decides.
bool run_until(JNL_HTTPGet& g, const std::function<bool()>& done, int timeout_ms = 5000)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline)
  {
    if (g.run() == -1) return false;
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Fails both kinds of lookup at once. A request that succeeds with this resolver has therefore
// needed no name lookup.
struct FailingResolver : JNL_IAsyncDNS
{
  int resolve(const char*, unsigned int*) override { return -1; }
  int reverse(unsigned int, char*) override { return -1; }
};

// gtest builds a new fixture object per test, so routes and recorded requests do not carry over
// from one test to the next.
class HttpGetTest : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(server.ok()); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(server.port()); }

  HttpServer server;
};

TEST_F(HttpGetTest, RequestBytesAreExact)
{
  server.set_default(HttpResponse::Ok("ok"));
  const std::string hp = hostport();
  // The version counts modulo 10: 11 gives HTTP/1.1 and 0 gives HTTP/1.0. Base64 takes three bytes
  // at a time, so the eight credential bytes of the "above 127" case leave a last group of two and
  // hence one "=". They must be taken as unsigned, since sign extension would spoil the six-bit
  // groups.
  const struct
  {
    const char* name;
    std::string url;
    int version;
    const char* method;
    std::vector<const char*> added;
    std::string want;
  } cases[] = {
      {"no path", "http://" + hp, 0, "GET", {}, "GET / HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n"},
      {"path, query, version mod 10", "http://" + hp + "/serverlist.php?a=1&b", 11, "GET", {},
       "GET /serverlist.php?a=1&b HTTP/1.1\r\nHost:127.0.0.1\r\n\r\n"},
      {"no scheme, other method", hp + "/x", 0, "HEAD", {}, "HEAD /x HTTP/1.0\r\nHost:127.0.0.1\r\n\r\n"},
      {"credentials", "http://user:pass@" + hp + "/a", 0, "GET", {},
       "GET /a HTTP/1.0\r\nHost:127.0.0.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"credentials above 127, padded", "http://\xc3\xa9t\xe9:p\xffw@" + hp + "/", 0, "GET", {},
       "GET / HTTP/1.0\r\nHost:127.0.0.1\r\nAuthorization: Basic w6l06Tpw/3c=\r\n\r\n"},
      {"added headers after authorization", "http://a:@" + hp + "/l", 0, "GET",
       {"User-Agent: Sorvane", "Accept: text/plain, application/json"},
       "GET /l HTTP/1.0\r\nHost:127.0.0.1\r\nAuthorization: Basic YTo=\r\nUser-Agent: Sorvane\r\n"
       "Accept: text/plain, application/json\r\n\r\n"},
  };
  size_t seen = 0;
  for (const auto& tc : cases)
  {
    JNL_HTTPGet g(JNL_CONNECTION_AUTODNS, 16384);
    for (const char* h : tc.added) g.addheader(h);
    g.connect(tc.url.c_str(), tc.version, tc.method);
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, 1) << tc.name << ": " << (g.geterrorstr() ? g.geterrorstr() : "");
    ASSERT_TRUE(server.wait_for_requests(++seen)) << tc.name;
    EXPECT_EQ(server.requests().back().raw, tc.want) << tc.name;
  }
}

TEST_F(HttpGetTest, AddedHeadersStayForLaterRequests)
{
  server.set_default(HttpResponse::Ok("ok"));
  JNL_HTTPGet g;
  g.addheader("A: 1");
  // Sent as it stands, this would become two header lines. Neither this header nor the next one
  // with its lone LF may appear in the requests compared below.
  g.addheader("Bad: x\r\nInjected: y");
  g.addheader("Bad: lf\n");
  g.connect(server.url("/1").c_str());
  ASSERT_EQ(fetch(g).result, 1);
  g.addheader("A: 1");
  g.connect(server.url("/2").c_str());
  ASSERT_EQ(fetch(g).result, 1);
  ASSERT_TRUE(server.wait_for_requests(2));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].raw, "GET /1 HTTP/1.0\r\nHost:127.0.0.1\r\nA: 1\r\n\r\n");
  EXPECT_EQ(reqs[1].raw, "GET /2 HTTP/1.0\r\nHost:127.0.0.1\r\nA: 1\r\nA: 1\r\n\r\n");
}

TEST_F(HttpGetTest, StatusLineHeadersAndBody)
{
  JNL_HTTPGet g;
  EXPECT_EQ(g.get_con(), nullptr);
  EXPECT_EQ(g.getreply(), nullptr);
  EXPECT_EQ(g.getreplycode(), 0);
  EXPECT_EQ(g.getheader("content-length"), nullptr);
  EXPECT_STREQ(g.getallheaders(), "");
  EXPECT_EQ(g.bytes_available(), 0);
  EXPECT_EQ(g.run(), -1);

  server.route("/doc", HttpResponse::Ok("twelve bytes", {"Content-Length: 12", "X-Mixed-Case:   spaced value", "Empty:"}));
  g.connect(server.url("/doc").c_str());
  EXPECT_NE(g.get_con(), nullptr);
  // The status goes from 0 after connect() through 1 while headers are read to 2 once the empty
  // line has passed; -1 means failure.
  EXPECT_EQ(g.get_status(), 0);
  Fetched f = fetch(g);
  ASSERT_EQ(f.result, 1);
  EXPECT_EQ(f.body, "twelve bytes");
  EXPECT_EQ(g.get_status(), 2);
  EXPECT_STREQ(g.getreply(), "HTTP/1.0 200 OK");
  EXPECT_EQ(g.getreplycode(), 200);
  EXPECT_EQ(g.geterrorstr(), nullptr);

  // Names match without regard to case and may end in a colon. The whole name has to match, so
  // "Content" does not find Content-Length. A header without a value gives an empty string, which
  // tells it apart from a missing one.
  const struct
  {
    const char* name;
    const char* want; // null: no match
  } lookups[] = {{"content-length", "12"},  {"CONTENT-LENGTH:", "12"}, {"x-mixed-case", "spaced value"},
                 {"Empty", ""},             {"Content", nullptr},      {"Missing", nullptr},
                 {"", nullptr},             {":", nullptr}};
  for (const auto& l : lookups)
  {
    const char* v = g.getheader(l.name);
    if (l.want)
    {
      ASSERT_NE(v, nullptr) << l.name;
      EXPECT_STREQ(v, l.want) << l.name;
    }
    else
    {
      EXPECT_EQ(v, nullptr) << l.name;
    }
  }
  EXPECT_EQ(g.getheader(nullptr), nullptr);
  EXPECT_EQ(g.content_length(), 12);
  // Headers lie one after another, each ended by a zero, with their blanks kept as received. The
  // literal adds its own zero after the written one, so sizeof also covers the double zero that
  // ends the block.
  const char block[] = "Content-Length: 12\0X-Mixed-Case:   spaced value\0Empty:\0";
  EXPECT_EQ(memcmp(g.getallheaders(), block, sizeof(block)), 0);

  server.route("/plain", HttpResponse::Ok("x"));
  g.connect(server.url("/plain").c_str());
  ASSERT_EQ(fetch(g).result, 1);
  EXPECT_EQ(g.content_length(), 0);
  EXPECT_EQ(g.getheader("content-length"), nullptr);
}

TEST_F(HttpGetTest, ErrorStatusesFailWithTheStatusLine)
{
  const char* lines[] = {"HTTP/1.0 404 Not Found", "HTTP/1.1 500 Internal Server Error", "HTTP/1.0 204 No Content",
                         "HTTP/1.0 304 Not Modified", "HTTP/1.0 303 See Other", "garbage"};
  JNL_HTTPGet g;
  for (const char* line : lines)
  {
    // Each answer carries a body and a Location, so a body wrongly delivered or a redirect wrongly
    // followed would show, for 303 as well.
    HttpResponse r = HttpResponse::Ok("should not be read", {"Location: " + server.url("/ok")});
    r.status = line;
    server.route("/status", r);
    g.connect(server.url("/status").c_str());
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, -1) << line;
    EXPECT_EQ(f.body, "") << line;
    EXPECT_EQ(g.get_status(), -1) << line;
    ASSERT_NE(g.geterrorstr(), nullptr) << line;
    EXPECT_STREQ(g.geterrorstr(), line);
    EXPECT_STREQ(g.getreply(), line);
    EXPECT_EQ(g.run(), -1) << "an error is final";
  }
  EXPECT_EQ(g.getreplycode(), 0); // "garbage" has no blank

  HttpResponse partial = HttpResponse::Ok("part");
  partial.status = "HTTP/1.0 206 Partial Content";
  server.route("/ok", partial);
  g.connect(server.url("/ok").c_str()); // the object is reusable after an error
  Fetched f = fetch(g);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.body, "part");
  EXPECT_EQ(g.getreplycode(), 206);
}

class HttpGetRedirectTest : public HttpGetTest, public ::testing::WithParamInterface<int>
{
};

// The request starts as a POST over HTTP/1.1 and must go on as a GET over HTTP/1.0. Headers given
// to addheader() are sent again to the second server.
TEST_P(HttpGetRedirectTest, FollowsToASecondServerWithGetOverHttp10)
{
  HttpServer second;
  ASSERT_TRUE(second.ok());
  second.route("/new?q=1", HttpResponse::Ok("moved body"));
  HttpResponse redirect = HttpResponse::Status(GetParam(), "Moved");
  redirect.headers = {"Server: test", "location:   " + second.url("/new?q=1"), "X-After: ignored"};
  redirect.body = "redirect body is never delivered";
  server.route("/old", redirect);

  JNL_HTTPGet g;
  g.addheader("User-Agent: Sorvane");
  g.connect(server.url("/old").c_str(), 1, "POST");
  Fetched f = fetch(g);
  ASSERT_EQ(f.result, 1) << (g.geterrorstr() ? g.geterrorstr() : "");
  EXPECT_EQ(f.body, "moved body");
  EXPECT_EQ(g.getreplycode(), 200);
  EXPECT_EQ(g.getheader("Server"), nullptr) << "headers of the redirect are not kept";
  ASSERT_TRUE(second.wait_for_requests(1));
  EXPECT_EQ(second.requests()[0].raw, "GET /new?q=1 HTTP/1.0\r\nHost:127.0.0.1\r\nUser-Agent: Sorvane\r\n\r\n");
  EXPECT_EQ(server.requests()[0].method, "POST");
}

INSTANTIATE_TEST_SUITE_P(Codes, HttpGetRedirectTest, ::testing::Values(301, 302));

TEST_F(HttpGetTest, RedirectFailuresHaveTheirOwnTexts)
{
  // /c0 -> /c1 -> ... -> /c6 -> "end".
  for (int i = 0; i < 6; i++)
    server.route("/c" + std::to_string(i), HttpResponse::Redirect(302, server.url("/c" + std::to_string(i + 1))));
  server.route("/c6", HttpResponse::Ok("end"));
  HttpResponse no_location = HttpResponse::Status(302, "Found");
  no_location.headers = {"Server: test"};
  HttpResponse empty_location = HttpResponse::Status(301, "Moved");
  empty_location.headers = {"Location:   "};
  server.route("/noloc", no_location);
  server.route("/emptyloc", empty_location);
  server.route("/https", HttpResponse::Redirect(302, "https://127.0.0.1:1/x"));
  server.route("/ftp", HttpResponse::Redirect(301, "ftp://127.0.0.1/x"));
  server.route("/relative", HttpResponse::Redirect(302, "/c6"));

  // Five hops are allowed: from /c1 the fifth redirect leads to /c6, while /c0 would need a sixth.
  // A Location of blanks counts as missing. A relative one is read as a full address, and "/c6"
  // has no host, so it fails although the server has that route.
  const struct
  {
    const char* start;
    int result;
    const char* error; // null: success
  } cases[] = {
      {"/c1", 1, nullptr}, // five redirects are followed
      {"/c0", -1, "too many redirects"},
      {"/noloc", -1, "redirect without location"},
      {"/emptyloc", -1, "redirect without location"},
      {"/https", -1, "unsupported redirect location"},
      {"/ftp", -1, "unsupported redirect location"},
      {"/relative", -1, "invalid URL"},
  };
  for (const auto& tc : cases)
  {
    JNL_HTTPGet g;
    g.connect(server.url(tc.start).c_str());
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, tc.result) << tc.start;
    if (tc.error)
    {
      ASSERT_NE(g.geterrorstr(), nullptr) << tc.start;
      EXPECT_STREQ(g.geterrorstr(), tc.error) << tc.start;
      EXPECT_EQ(g.get_status(), -1) << tc.start;
    }
    else
    {
      EXPECT_EQ(f.body, "end");
    }
  }
}

TEST_F(HttpGetTest, LargeBodyArrivesByteExactThroughASmallRing)
{
  std::string body(1 << 20, 0);
  unsigned v = 12345;
  // A fixed seed gives the same bytes in each run, and their irregular order reveals a lost or
  // doubled piece. Unsigned arithmetic wraps by rule; bits 16 to 23 are used because the lowest
  // bits of such a sequence repeat quickly.
  for (char& c : body)
  {
    v = v * 1103515245u + 12345u;
    c = (char)(v >> 16);
  }
  HttpResponse r = HttpResponse::Ok(body);
  r.segment = 3000;
  server.route("/big", r);

  JNL_HTTPGet g(JNL_CONNECTION_AUTODNS, 1000); // below 4096: a 4096-byte ring is used
  g.connect(server.url("/big").c_str());
  Fetched f = fetch(g, 20000);
  ASSERT_EQ(f.result, 1);
  EXPECT_LE(f.max_buffered, 4096);
  ASSERT_EQ(f.body.size(), body.size());
  EXPECT_TRUE(f.body == body);
}

TEST_F(HttpGetTest, SlowSegmentedAnswer)
{
  HttpResponse r = HttpResponse::Ok("slow but complete", {"X-A: 1", "X-B: 2"});
  r.delay_ms = 30;
  r.segment = 5;
  r.segment_delay_ms = 2;
  server.route("/slow", r);
  JNL_HTTPGet g;
  g.connect(server.url("/slow").c_str());
  Fetched f = fetch(g);
  ASSERT_EQ(f.result, 1);
  EXPECT_EQ(f.body, "slow but complete");
  EXPECT_STREQ(g.getheader("x-b"), "2");
}

// Connects g to peer and takes its whole request, so the test can answer
// byte by byte.
void connectAndTakeRequest(TcpPeer& peer, JNL_HTTPGet& g)
{
  g.connect(("http://127.0.0.1:" + std::to_string(peer.port()) + "/").c_str());
  // The system completes the handshake for a listening socket, so the client can be connected
  // before accept() is called. That lets one thread play both sides.
  ASSERT_TRUE(run_until(g, [&] { return g.get_con()->get_state() == JNL_IConnection::STATE_CONNECTED; }));
  ASSERT_TRUE(peer.accept());
  std::string req;
  // run() has to take turns with the read, or the rest of the request might never leave the
  // client. The closed check ends the loop if the client hangs up.
  while (req.find("\r\n\r\n") == std::string::npos)
  {
    g.run();
    std::string got = peer.recv_some(50);
    req += got;
    ASSERT_FALSE(peer.closed());
  }
}

// The status line and a header end on the first half of a line end that
// arrives alone; the second half comes with the next segment and must not
// count as the empty line ending the headers. CR LF and LF CR alike.
TEST_F(HttpGetTest, LineEndSplitAcrossReadsIsOneLineEnd)
{
  const struct
  {
    const char* name;
    std::string a, b; // the two halves of a line end
  } cases[] = {{"CR LF", "\r", "\n"}, {"LF CR", "\n", "\r"}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TcpPeer peer;
    JNL_HTTPGet g;
    ASSERT_NO_FATAL_FAILURE(connectAndTakeRequest(peer, g));

    ASSERT_TRUE(peer.send("HTTP/1.0 200 OK" + c.a));
    // Waiting for the line proves that its half line end was read alone. Without the wait both
    // halves could arrive in one read and the split would go untested.
    ASSERT_TRUE(run_until(g, [&] { return g.getreply() != nullptr; }));
    ASSERT_TRUE(peer.send(c.b + "X-A: 1" + c.a));
    ASSERT_TRUE(run_until(g, [&] { return g.getheader("X-A") != nullptr; }));
    // Had the second half counted as an empty line, the headers would be over and the status would
    // be 2.
    EXPECT_EQ(g.get_status(), 1);
    ASSERT_TRUE(peer.send(c.b + "X-B: 2" + c.a));
    ASSERT_TRUE(run_until(g, [&] { return g.getheader("X-B") != nullptr; }));
    EXPECT_EQ(g.get_status(), 1);
    ASSERT_TRUE(peer.send(c.b + c.a));
    ASSERT_TRUE(run_until(g, [&] { return g.get_status() == 2; }));
    // The leading half still belongs to the empty line and must stay out of the body, whereas the
    // CR LF after "body" is content.
    ASSERT_TRUE(peer.send(c.b + "body\r\n"));
    peer.close_connection();

    Fetched f = fetch(g);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.body, "body\r\n");
    EXPECT_STREQ(g.getreply(), "HTTP/1.0 200 OK");
    EXPECT_STREQ(g.getheader("x-a"), "1");
    EXPECT_STREQ(g.getheader("x-b"), "2");
    const char block[] = "X-A: 1\0X-B: 2\0";
    EXPECT_EQ(memcmp(g.getallheaders(), block, sizeof(block)), 0);
  }
}

// A lone CR at the end of a read followed by anything but a LF: that byte
// starts the next line and is kept.
TEST_F(HttpGetTest, LoneCrBeforeAnotherByteKeepsThatByte)
{
  TcpPeer peer;
  JNL_HTTPGet g;
  ASSERT_NO_FATAL_FAILURE(connectAndTakeRequest(peer, g));

  ASSERT_TRUE(peer.send("HTTP/1.0 200 OK\r"));
  ASSERT_TRUE(run_until(g, [&] { return g.getreply() != nullptr; }));
  // If the byte after the lone CR were dropped like a LF, the name would become "-A" and the wait
  // below would time out.
  ASSERT_TRUE(peer.send("X-A: 1\r"));
  ASSERT_TRUE(run_until(g, [&] { return g.getheader("X-A") != nullptr; }));
  ASSERT_TRUE(peer.send("X-B: 2\r\n\r\nbody"));
  peer.close_connection();

  Fetched f = fetch(g);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.body, "body");
  EXPECT_STREQ(g.getheader("x-a"), "1");
  EXPECT_STREQ(g.getheader("x-b"), "2");
  const char block[] = "X-A: 1\0X-B: 2\0";
  EXPECT_EQ(memcmp(g.getallheaders(), block, sizeof(block)), 0);
}

// A whole short answer and the end of the stream can arrive in one read.
TEST_F(HttpGetTest, AnswerArrivingTogetherWithTheCloseIsRead)
{
  TcpPeer peer;
  JNL_HTTPGet g;
  g.connect(("http://127.0.0.1:" + std::to_string(peer.port()) + "/").c_str());
  ASSERT_TRUE(run_until(g, [&] { return g.get_con()->send_bytes_in_queue() == 0; }));
  ASSERT_TRUE(peer.accept());
  // Read before closing, since closing a socket with unread data can reset the connection and
  // discard the answer.
  ASSERT_FALSE(peer.recv_some().empty());
  ASSERT_TRUE(peer.send("HTTP/1.0 200 OK\r\nA: b\r\n\r\nhi"));
  peer.close_connection();
  // run() is not called during this pause, so data and end of stream can both be waiting when
  // fetch() makes its first call.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Fetched f = fetch(g);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.body, "hi");
  EXPECT_EQ(g.getreplycode(), 200);
  EXPECT_STREQ(g.getheader("a"), "b");
}

TEST_F(HttpGetTest, ServerClosingBeforeTheBodyIsAnError)
{
  HttpResponse silent;
  silent.no_reply = true;
  server.route("/silent", silent);
  server.route("/cut-status", HttpResponse::Raw("HTTP/1.0 200 OK"));
  server.route("/cut-redirect", HttpResponse::Raw("HTTP/1.0 302 Found\r\nServer: x\r\n"));
  server.route("/cut-headers", HttpResponse::Raw("HTTP/1.0 200 OK\r\nA: b\r\n"));
  // The answers stop before any byte, at the unfinished status line, or before the empty line
  // after the headers. The cut redirect shows that a missing Location is judged only once the
  // headers are complete. After the headers, a close is a normal end of the body.
  for (const char* path : {"/silent", "/cut-status", "/cut-redirect", "/cut-headers"})
  {
    JNL_HTTPGet g;
    g.connect(server.url(path).c_str());
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, -1) << path;
    ASSERT_NE(g.geterrorstr(), nullptr) << path;
    EXPECT_STREQ(g.geterrorstr(), "connection closed") << path;
  }
}

TEST_F(HttpGetTest, OverlongHeadersFail)
{
  // One line longer than the ring, never ended; and headers that never end.
  server.route("/longline", HttpResponse::Raw("HTTP/1.0 200 OK\r\nX: " + std::string(6000, 'h')));
  std::string endless = "HTTP/1.0 200 OK\r\n";
  // These 12000 lines of 7 bytes make 84000 bytes. No single line is long, so only a limit on the
  // headers as a whole can stop them.
  for (int i = 0; i < 12000; i++) endless += "X: yy\r\n";
  server.route("/endless", HttpResponse::Raw(endless));
  for (const char* path : {"/longline", "/endless"})
  {
    JNL_HTTPGet g(JNL_CONNECTION_AUTODNS, 4096);
    g.connect(server.url(path).c_str());
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, -1) << path;
    ASSERT_NE(g.geterrorstr(), nullptr) << path;
    EXPECT_STREQ(g.geterrorstr(), "header too long") << path;
  }
}

TEST_F(HttpGetTest, InvalidAddressesAndConnectionErrors)
{
  // Refused inside connect(): the status is -1 before any run() and no connection object exists. A
  // host is required, and a port must be a valid number, which rules out 0, abc and 70000.
  for (const char* url : {"", "http://", "http:///path", "http://:80/x", "http://127.0.0.1:0/", "http://127.0.0.1:abc/",
                          "http://127.0.0.1:70000/", "/just/a/path"})
  {
    JNL_HTTPGet g;
    g.connect(url);
    EXPECT_EQ(g.get_status(), -1) << url;
    EXPECT_EQ(g.run(), -1) << url;
    ASSERT_NE(g.geterrorstr(), nullptr) << url;
    EXPECT_STREQ(g.geterrorstr(), "invalid URL") << url;
    EXPECT_EQ(g.get_con(), nullptr) << url;
  }

  RefusedPort refused;
  FailingResolver failing;
  const struct
  {
    std::string url;
    const char* error;
  } cases[] = {{"http://127.0.0.1:" + std::to_string(refused.port()) + "/", "connecting to host"},
               {"http://nowhere.invalid/", "resolving hostname"}};
  for (const auto& tc : cases)
  {
    // Both cases get the failing resolver. The numeric address still fails only at connecting, so
    // it needs no lookup, while the name stops there.
    JNL_HTTPGet g(&failing);
    g.connect(tc.url.c_str());
    Fetched f = fetch(g);
    EXPECT_EQ(f.result, -1) << tc.url;
    ASSERT_NE(g.geterrorstr(), nullptr) << tc.url;
    EXPECT_STREQ(g.geterrorstr(), tc.error) << tc.url;
  }
}

TEST_F(HttpGetTest, ProxyGetsTheWholeAddressAndItsCredentials)
{
  // A request through a proxy names the whole address in its first line, so the route is
  // registered under that and not under a path.
  server.route("http://example.invalid/list?x=1", HttpResponse::Ok("via proxy"));
  FailingResolver no_lookups; // the target host is never looked up
  const std::string proxy = "pu:pp@" + hostport() + "/ignored";
  JNL_HTTPGet g(&no_lookups, 16384, proxy.c_str());
  g.connect("http://example.invalid/list?x=1");
  Fetched f = fetch(g);
  ASSERT_EQ(f.result, 1) << (g.geterrorstr() ? g.geterrorstr() : "");
  EXPECT_EQ(f.body, "via proxy");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].raw,
            "GET http://example.invalid/list?x=1 HTTP/1.0\r\nHost:example.invalid\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
}

} // namespace
