// Every record's parse() on arbitrary payloads, the record iterators walked to
// their end, and each successfully parsed fixed record built again and
// compared. Byte 0 picks the message type; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/mpb.h"

namespace {

// Copies the bytes into a new message and returns it with one reference held, which the caller
// gives back with releaseRef(). An empty payload skips the copy.
Net_Message* make(int type, const uint8_t* data, size_t size)
{
  Net_Message* m = new Net_Message;
  m->set_type(type);
  m->set_size((int)size);
  if (size && m->get_data()) memcpy(m->get_data(), data, size);
  m->addRef();
  return m;
}

void check(bool ok)
{
  // Trapping ends the process at the failed check, also in builds where assert() is compiled out.
  if (!ok) __builtin_trap();
}

// The range is half open: with a 17-byte payload offsets 0 to 16 pass and 17 fails, so even an
// empty string needs its terminator inside. Null, or a message without data, fails too.
bool in_payload(const Net_Message* m, const void* p)
{
  const char* b = (const char*)m->get_data();
  return b && (const char*)p >= b && (const char*)p < b + m->get_size();
}

// The entry count must match the modulus that picks from this table in LLVMFuzzerTestOneInput.
const int kTypes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x81, 0x82, 0x83, 0x84, 0xC0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1 || size > 20000) return 0;
  // A first byte of 14 gives 14 % 12 = 2, so type 0x02.
  const int type = kTypes[data[0] % 12];
  Net_Message* m = make(type, data + 1, size - 1);

  {
    mpb_server_auth_challenge r;
    if (r.parse(m) == 0)
    {
      // A null agreement is accepted; it is not part of the comparison after the rebuild either.
      if (r.license_agreement) check(in_payload(m, r.license_agreement));
      Net_Message* b = r.build();
      b->addRef();
      mpb_server_auth_challenge again;
      check(again.parse(b) == 0 && !memcmp(again.challenge, r.challenge, 8) &&
            again.protocol_version == r.protocol_version);
      // Released after the comparison, because strings of a parsed record may point into the
      // message.
      b->releaseRef();
    }
  }
  {
    mpb_server_auth_reply r;
    if (r.parse(m) == 0 && r.errmsg) check(in_payload(m, r.errmsg));
  }
  {
    mpb_server_config_change_notify r;
    if (r.parse(m) == 0)
    {
      Net_Message* b = r.build();
      b->addRef();
      mpb_server_config_change_notify again;
      check(again.parse(b) == 0 && again.beats_minute == r.beats_minute &&
            again.beats_interval == r.beats_interval);
      b->releaseRef();
    }
  }
  {
    mpb_server_userinfo_change_notify r;
    if (r.parse(m) == 0)
    {
      int off = 0, a, c, p, f;
      short v;
      const char *u, *n;
      for (int next; (next = r.parse_get_rec(off, &a, &c, &v, &p, &f, &u, &n)) > 0; off = next)
      {
        // A strictly growing offset guarantees that the walk ends.
        check(next > off && next <= m->get_size());
        check(in_payload(m, u) && in_payload(m, n));
      }
    }
  }
  {
    mpb_server_download_interval_begin r;
    if (r.parse(m) == 0) check(in_payload(m, r.username));
  }
  {
    mpb_server_download_interval_write r;
    // Exactly 17 bytes are not audio: a 20-byte payload must report 3, and one of 17 reports 0.
    if (r.parse(m) == 0) check(r.audio_data_len >= 0 && r.audio_data_len == m->get_size() - 17);
  }
  {
    mpb_client_auth_user r;
    if (r.parse(m) == 0)
    {
      check(in_payload(m, r.username));
      Net_Message* b = r.build();
      b->addRef();
      mpb_client_auth_user again;
      check(again.parse(b) == 0 && !strcmp(again.username, r.username) &&
            again.client_caps == r.client_caps && !memcmp(again.passhash, r.passhash, 20));
      b->releaseRef();
    }
  }
  {
    mpb_client_set_usermask r;
    if (r.parse(m) == 0)
    {
      int off = 0;
      const char* u;
      unsigned int mask;
      for (int next; (next = r.parse_get_rec(off, &u, &mask)) > 0; off = next)
      {
        check(next > off && next <= m->get_size());
        check(in_payload(m, u));
      }
    }
  }
  {
    mpb_client_set_channel_info r;
    if (r.parse(m) == 0)
    {
      int off = 0, p, f;
      short v;
      const char* n;
      for (int next; (next = r.parse_get_rec(off, &n, &v, &p, &f)) > 0; off = next)
      {
        // Two bytes tighter than the walks above: in a 40-byte payload next may reach 38 at most.
        check(next > off && next + 2 <= m->get_size());
        check(in_payload(m, n));
      }
    }
  }
  {
    mpb_client_upload_interval_begin r;
    if (r.parse(m) == 0)
    {
      Net_Message* b = r.build();
      b->addRef();
      check(b->get_size() == 25);
      b->releaseRef();
    }
  }
  {
    mpb_client_upload_interval_write r;
    if (r.parse(m) == 0)
    {
      Net_Message* b = r.build();
      b->addRef();
      // Compares the whole payload, so parse() and build() together may lose or reorder nothing.
      check(b->get_size() == m->get_size() && !memcmp(b->get_data(), m->get_data(), (size_t)m->get_size()));
      b->releaseRef();
    }
  }
  {
    mpb_chat_message r;
    if (r.parse(m) == 0)
    {
      for (const char* s : r.parms)
        if (s) check(in_payload(m, s));
      Net_Message* b = r.build();
      b->addRef();
      mpb_chat_message again;
      // Relies on a successful parse having set parms[0]; the other entries may be null.
      check(again.parse(b) == 0 && !strcmp(again.parms[0], r.parms[0]));
      b->releaseRef();
    }
  }
  m->releaseRef();
  return 0;
}
