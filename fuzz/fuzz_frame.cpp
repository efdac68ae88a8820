// Feeds arbitrary bytes through the protocol connection's frame reader (over
// an in-memory stream) and every complete message through its record parser.
// Byte 0 picks encryption and the delivery chunk size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/connection.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "tests/support/fake_connection.h"

namespace {

using sorvane_test::FakeConnection;

void parse_all(Net_Message* m)
{
  switch (m->get_type())
  {
  case MESSAGE_SERVER_AUTH_CHALLENGE: { mpb_server_auth_challenge r; r.parse(m); break; }
  case MESSAGE_SERVER_AUTH_REPLY: { mpb_server_auth_reply r; r.parse(m); break; }
  case MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY: { mpb_server_config_change_notify r; r.parse(m); break; }
  case MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY:
  {
    mpb_server_userinfo_change_notify r;
    if (r.parse(m) == 0)
    {
      int off = 0, a, c, p, f;
      short v;
      const char *u, *n;
      while ((off = r.parse_get_rec(off, &a, &c, &v, &p, &f, &u, &n)) > 0)
      {
        if (strlen(u) + strlen(n) > (size_t)m->get_size()) __builtin_trap();
      }
    }
    break;
  }
  case MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN: { mpb_server_download_interval_begin r; r.parse(m); break; }
  case MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE:
  {
    mpb_server_download_interval_write r;
    if (r.parse(m) == 0 && r.audio_data_len > 0)
    {
      volatile unsigned char last = ((const unsigned char*)r.audio_data)[r.audio_data_len - 1];
      (void)last;
    }
    break;
  }
  case MESSAGE_CHAT_MESSAGE:
  {
    mpb_chat_message r;
    if (r.parse(m) == 0)
      for (const char* s : r.parms)
        if (s) (void)strlen(s);
    break;
  }
  default: break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const unsigned char mode = data[0];
  ++data;
  --size;

  double now = 0.0;
  FakeConnection* mem = new FakeConnection;
  Net_Connection nc(mem, [&now] { return now; });
  nc.m_keepalive = 1;
  if (mode & 1)
  {
    nc.m_encryption_on = 1;
    for (int i = 0; i < 32; ++i) nc.m_encryption_key[i] = (unsigned char)(i * 7 + 1);
  }
  // Chunk sizes 1..128, so headers and payloads arrive split in every way.
  const size_t chunk = (size_t)((mode >> 1) & 0x7f) + 1;

  // Something to send, so the send path and keepalive run alongside.
  Net_Message* out = new Net_Message;
  out->set_type(MESSAGE_CHAT_MESSAGE);
  out->set_size(3);
  nc.Send(out);

  size_t pos = 0;
  int idle = 0;
  while (nc.GetStatus() == 0 && idle < 4)
  {
    if (pos < size)
    {
      const size_t n = size - pos < chunk ? size - pos : chunk;
      mem->inbox.insert(mem->inbox.end(), data + pos, data + pos + n);
      pos += n;
    }
    int sleep = 1;
    Net_Message* m = nc.Run(&sleep);
    if (m)
    {
      m->addRef();
      if (m->get_size() > NET_MESSAGE_MAX_SIZE) __builtin_trap();
      parse_all(m);
      m->releaseRef();
    }
    now += 0.25;
    if (pos >= size && !m) ++idle;
  }
  return 0;
}
