// In-memory stand-in for a connected socket: what the protocol connection
// sends collects in `sent`, bytes pushed with feed() are what it receives.
#pragma once

#include <cstring>
#include <vector>

#include "net/connection.h"

namespace sorvane_test
{

// Keeps both directions of a connection in two byte vectors, so a test can read what was sent and
// supply what is received without a network. State, free space and metering are public fields that
// the test may change between calls. Nothing moves by itself: run() does no transfer, and
// line-based reads find nothing.
class FakeConnection : public JNL_IConnection
{
public:
  int state = STATE_CONNECTED;
  int send_capacity = 65536; // free send space; 0 holds everything back
  bool metered = false;      // sends use up send_capacity (a slow socket)
  std::vector<unsigned char> sent;
  std::vector<unsigned char> inbox;
  int closes = 0;

  void feed(const std::vector<unsigned char>& b) { inbox.insert(inbox.end(), b.begin(), b.end()); }

  void connect(const char*, int) override {}
  void connect(int, sockaddr_in*) override {}
  void run(int, int, int* s, int* r) override
  {
    // Either pointer may be null; the counts are zero because no bytes travel here.
    if (s) *s = 0;
    if (r) *r = 0;
  }
  int get_state() override { return state; }
  const char* get_errstr() override { return ""; }
  void close(int) override
  {
    ++closes;
    // Every call is counted, but only a connected socket changes state, so a state set by the test
    // survives.
    if (state == STATE_CONNECTED) state = STATE_CLOSING;
  }
  void flush_send() override {}
  int send_bytes_in_queue() override { return 0; }
  int send_bytes_available() override { return send_capacity; }
  int send(const void* data, int length) override
  {
    // All or nothing: with metering on and 10 bytes free, a send of 6 leaves 4, and a second 6 is
    // refused with nothing recorded.
    if (length > send_capacity) return -1;
    sent.insert(sent.end(), (const unsigned char*)data, (const unsigned char*)data + length);
    if (metered) send_capacity -= length;
    return 0;
  }
  int send_bytes(const void* data, int length) override { return send(data, length); }
  int send_string(const char* s) override { return send(s, (int)strlen(s)); }
  int recv_bytes_available() override { return (int)inbox.size(); }
  int recv_bytes(void* data, int maxlength) override
  {
    // Copies before erasing, and removes exactly the count copied, so unread bytes stay in order.
    const int n = peek_bytes(data, maxlength);
    inbox.erase(inbox.begin(), inbox.begin() + n);
    return n;
  }
  int recv_lines_available() override { return 0; }
  int recv_line(char*, int) override { return 1; }
  int recv_get_linelen() override { return 0; }
  int peek_bytes(void* data, int maxlength) override
  {
    const int n = maxlength < (int)inbox.size() ? maxlength : (int)inbox.size();
    if (data && n > 0) memcpy(data, inbox.data(), (size_t)n);
    return n;
  }
  unsigned int get_interface() override { return 0; }
  unsigned int get_remote() override { return 0; }
  int get_remote_port() override { return 0; }
  void set_interface(int) override {}
  int get_socket() override { return -1; }
};

} // namespace sorvane_test
