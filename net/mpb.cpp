/*
 * Converts between the body of a Net_Message and plain fields, with integers in little-endian
 * order and strings ending in NUL. A parse() runs check() for type and minimum size, then sets
 * fields; the strings and audio it hands out point into the message and last only as long as its
 * storage. A build() computes the exact size, allocates through new_message() and fills it.
 * Messages of repeated records go through mpb_record_list: records are appended until build()
 * hands the message over, and parse() keeps a reference so that parse_get_rec() can walk it by
 * offset.
 */
#include "net/mpb.h"

#include <cstring>

namespace {

// Keeps the low 16 bits only, low byte first: 120 becomes 78 00, and 65537 would become 1.
void put_u16(unsigned char* p, unsigned int v)
{
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

void put_u32(unsigned char* p, unsigned int v)
{
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
  p[2] = (unsigned char)((v >> 16) & 0xff);
  p[3] = (unsigned char)((v >> 24) & 0xff);
}

unsigned int get_u16(const unsigned char* p) { return (unsigned int)p[0] | ((unsigned int)p[1] << 8); }

unsigned int get_u32(const unsigned char* p)
{
  // The bytes are widened to unsigned before shifting; as int, a top byte of 0x80 or more would
  // not fit after the shift by 24.
  return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) |
         ((unsigned int)p[3] << 24);
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Null counts as an empty string here and in put_str, so a size computed as slen(s) + 1 equals the
// bytes put_str writes.
int slen(const char* s) { return s ? (int)strlen(s) : 0; }

// Copies s (or "" for null) with its NUL; returns the bytes written.
int put_str(unsigned char* p, const char* s)
{
  const int n = slen(s);
  if (n) memcpy(p, s, (size_t)n);
  p[n] = 0;
  return n + 1;
}

// Length of the string at p + offs up to its NUL inside len bytes, or -1.
int str_in(const unsigned char* p, int len, int offs)
{
  if (offs < 0 || offs >= len) return -1;
  // The search is bounded by the message, so an unterminated string gives -1 instead of a read
  // past len.
  const void* z = memchr(p + offs, 0, (size_t)(len - offs));
  return z ? (int)((const unsigned char*)z - (p + offs)) : -1;
}

// Returns null unless the message took exactly the size asked for and has storage, so builders can
// write their fields without further checks.
Net_Message* new_message(int type, int size)
{
  Net_Message* m = new Net_Message;
  m->set_type(type);
  m->set_size(size);
  if (m->get_size() != size || (size > 0 && !m->get_data()))
  {
    m->releaseRef();
    return nullptr;
  }
  return m;
}

// Grows a message under construction by n bytes; returns the new bytes or null.
unsigned char* grow(Net_Message* m, int n)
{
  const int old = m->get_size();
  m->set_size(old + n);
  if (m->get_size() != old + n || !m->get_data()) return nullptr;
  return (unsigned char*)m->get_data() + old;
}

// Common checks: type, minimum size, storage.
int check(const Net_Message* msg, int type, int minsize, const unsigned char** data)
{
  // 2 means no message or no storage, -1 another type, 1 too short. On 0 at least minsize bytes
  // can be read, but *data may be null when minsize is 0.
  if (!msg) return 2;
  if (msg->get_type() != type) return -1;
  if (msg->get_size() < minsize) return 1;
  *data = (const unsigned char*)msg->get_data();
  if (!*data) return minsize > 0 ? 2 : 0;
  return 0;
}

// Frees a message under construction (count 0) unless someone else holds it.
void discard(Net_Message*& m)
{
  if (m)
  {
    m->addRef();
    m->releaseRef();
  }
  m = nullptr;
}

// For a reference that was counted with addRef; a message still under construction goes through
// discard instead.
void release(Net_Message*& m)
{
  if (m) m->releaseRef();
  m = nullptr;
}

} // namespace

// 0x00 ----------------------------------------------------------------------

int mpb_server_auth_challenge::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_SERVER_AUTH_CHALLENGE, 16, &p);
  if (r) return r;
  const int len = msg->get_size();
  memcpy(challenge, p, 8);
  server_caps = (int)get_u32(p + 8);
  protocol_version = (int)get_u32(p + 12);
  // The text at byte 16 is used only if the flag is set and a NUL ends it inside the message.
  // Otherwise parsing still succeeds and license_agreement is left as it was.
  if ((server_caps & SERVER_CAP_LICENSE) && str_in(p, len, 16) >= 0)
    license_agreement = (const char*)p + 16;
  return 0;
}

Net_Message* mpb_server_auth_challenge::build()
{
  const bool lic = license_agreement != nullptr;
  const int size = 16 + (lic ? slen(license_agreement) + 1 : 0);
  Net_Message* m = new_message(MESSAGE_SERVER_AUTH_CHALLENGE, size);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  memcpy(p, challenge, 8);
  // The flag follows the pointer, whatever server_caps holds, so flag and text agree. An empty but
  // non-null license still sets it and adds one NUL, for 17 bytes in all.
  int caps = server_caps & ~SERVER_CAP_LICENSE;
  if (lic) caps |= SERVER_CAP_LICENSE;
  put_u32(p + 8, (unsigned int)caps);
  put_u32(p + 12, (unsigned int)protocol_version);
  if (lic) put_str(p + 16, license_agreement);
  return m;
}

// 0x01 ----------------------------------------------------------------------

int mpb_server_auth_reply::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_SERVER_AUTH_REPLY, 1, &p);
  if (r) return r;
  const int len = msg->get_size();
  flag = p[0];
  // Text and channel byte are both optional. With flag, "no", NUL and maxchan the length is 5, n
  // is 2 and maxchan is read at byte 4; a one-byte message sets only flag.
  const int n = str_in(p, len, 1);
  if (n >= 0)
  {
    errmsg = (const char*)p + 1;
    if (1 + n + 1 < len) maxchan = p[1 + n + 1];
  }
  return 0;
}

Net_Message* mpb_server_auth_reply::build()
{
  // Without errmsg only the flag is sent and maxchan is left out, because the reader finds maxchan
  // through the end of the text.
  const int size = errmsg ? 1 + slen(errmsg) + 1 + 1 : 1;
  Net_Message* m = new_message(MESSAGE_SERVER_AUTH_REPLY, size);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  p[0] = flag;
  if (errmsg)
  {
    const int n = put_str(p + 1, errmsg);
    p[1 + n] = maxchan;
  }
  return m;
}

// 0x02 ----------------------------------------------------------------------

int mpb_server_config_change_notify::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY, 4, &p);
  if (r) return r;
  beats_minute = (int)get_u16(p);
  beats_interval = (int)get_u16(p + 2);
  return 0;
}

Net_Message* mpb_server_config_change_notify::build()
{
  Net_Message* m = new_message(MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY, 4);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  // Each value has 16 bits in the message, so only 0 to 65535 survives the trip.
  put_u16(p, (unsigned int)beats_minute);
  put_u16(p + 2, (unsigned int)beats_interval);
  return m;
}

// Shared plumbing of the multi-record messages ----------------------------

mpb_record_list::~mpb_record_list()
{
  discard(m_intmsg);
  release(m_parsed);
}

int mpb_record_list::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, m_type, m_minsize, &p);
  if (r) return r;
  // A reference of our own keeps the records readable in whichever order
  // the caller and the record let go.
  msg->addRef();
  // Must follow addRef: msg may be the message already held, and releasing it first could destroy
  // it.
  release(m_parsed);
  m_parsed = msg;
  return 0;
}

Net_Message* mpb_record_list::build()
{
  // The state is detached and reset before any return, so the next add starts a new message even
  // after a failure. One failed add makes the whole build return null, not a list with a gap.
  Net_Message* m = m_intmsg;
  m_intmsg = nullptr;
  const bool failed = m_failed;
  m_failed = false;
  if (failed)
  {
    discard(m);
    return nullptr;
  }
  // Nothing added: an empty message, without what a first record starts with.
  if (!m) m = mpb_record_list::start();
  return m;
}

Net_Message* mpb_record_list::start() { return new_message(m_type, 0); }

// Creates the message on the first add. m_failed sticks until build(), so once one add has failed
// the later ones do nothing.
Net_Message* mpb_record_list::building()
{
  if (m_failed) return nullptr;
  if (!m_intmsg && !(m_intmsg = start()))
  {
    m_failed = true;
    return nullptr;
  }
  return m_intmsg;
}

// The new bytes are not filled here, so the caller must write all n of them.
unsigned char* mpb_record_list::add_record(int n)
{
  Net_Message* m = building();
  if (!m) return nullptr;
  unsigned char* p = grow(m, n);
  if (!p) m_failed = true;
  return p;
}

// Rejects only a negative offs. Callers compare offs with *len themselves, and *len is set only
// when that first test passes.
const unsigned char* mpb_record_list::parsed(int offs, int* len) const
{
  if (!m_parsed || offs < 0) return nullptr;
  *len = m_parsed->get_size();
  return (const unsigned char*)m_parsed->get_data();
}

// 0x03 ----------------------------------------------------------------------

void mpb_server_userinfo_change_notify::build_add_rec(int isActive, int channelid, short volume,
                                                      int pan, int flags, const char* username,
                                                      const char* chname)
{
  // Six fixed bytes, then both strings with their NULs: "bob" and "gtr" make 6 + 4 + 4 = 14.
  unsigned char* p = add_record(6 + slen(username) + 1 + slen(chname) + 1);
  if (!p) return;
  p[0] = isActive ? 1 : 0;
  p[1] = (unsigned char)clamp(channelid, 0, 255);
  put_u16(p + 2, (unsigned int)(unsigned short)volume);
  p[4] = (unsigned char)(signed char)clamp(pan, -128, 127);
  p[5] = (unsigned char)flags;
  const int u = put_str(p + 6, username);
  put_str(p + 6 + u, chname);
}

int mpb_server_userinfo_change_notify::parse_get_rec(int offs, int* isActive, int* channelid,
                                                     short* volume, int* pan, int* flags,
                                                     const char** username,
                                                     const char** chname) const
{
  int len = 0;
  const unsigned char* p = parsed(offs, &len);
  // Eight is the smallest record: six fixed bytes and two NULs. Outputs are written only after
  // both strings are found, so a return of 0 leaves them untouched.
  if (!p || len - offs < 8) return 0;
  const int u = str_in(p, len, offs + 6);
  if (u < 0) return 0;
  const int c = str_in(p, len, offs + 6 + u + 1);
  if (c < 0) return 0;
  if (isActive) *isActive = p[offs];
  if (channelid) *channelid = p[offs + 1];
  if (volume) *volume = (short)get_u16(p + offs + 2);
  if (pan) *pan = p[offs + 4];
  if (flags) *flags = p[offs + 5];
  if (username) *username = (const char*)p + offs + 6;
  if (chname) *chname = (const char*)p + offs + 6 + u + 1;
  // Offset of the next record, to be passed back in; a walk starts at 0. "bob" and "gtr" at 0 give
  // 14. A valid record never yields 0, so 0 can mark the end or a malformed record.
  return offs + 6 + u + 1 + c + 1;
}

// 0x04 and 0x83 begin alike: GUID, size estimate, codec, channel index ----

namespace {

// Reads 25 bytes, which the caller must have checked for. Being a template, it needs only the four
// field names in Begin; put_begin must keep the same offsets.
template <class Begin>
void get_begin(const unsigned char* p, Begin* b)
{
  memcpy(b->guid, p, 16);
  b->estsize = (int)get_u32(p + 16);
  b->fourcc = get_u32(p + 20);
  b->chidx = p[24];
}

template <class Begin>
void put_begin(unsigned char* p, const Begin& b)
{
  memcpy(p, b.guid, 16);
  put_u32(p + 16, (unsigned int)b.estsize);
  put_u32(p + 20, b.fourcc);
  p[24] = (unsigned char)b.chidx;
}

} // namespace

// 0x04 ----------------------------------------------------------------------

int mpb_server_download_interval_begin::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN, 26, &p);
  if (r) return r;
  const int len = msg->get_size();
  // Tested before any field is set, so a rejected message leaves the object as it was. The minimum
  // of 26 is the 25-byte header plus the NUL of an empty name.
  if (str_in(p, len, 25) < 0) return -1;
  get_begin(p, this);
  username = (const char*)p + 25;
  return 0;
}

Net_Message* mpb_server_download_interval_begin::build()
{
  Net_Message* m = new_message(MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN, 26 + slen(username));
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  put_begin(p, *this);
  put_str(p + 25, username);
  return m;
}

// 0x05 and 0x84 share one layout --------------------------------------------

template <int Type>
int mpb_interval_write<Type>::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, Type, 17, &p);
  if (r) return r;
  memcpy(guid, p, 16);
  flags = p[16];
  // Points into the message without copying. A 20-byte message carries 3 bytes of audio, and one
  // of 17 bytes carries none.
  audio_data = p + 17;
  audio_data_len = msg->get_size() - 17;
  return 0;
}

template <int Type>
Net_Message* mpb_interval_write<Type>::build()
{
  int datalen = audio_data_len;
  // Null audio or a negative length still builds a message, with just the guid and flags.
  if (!audio_data || datalen < 0) datalen = 0;
  // Keeps 17 + datalen from overflowing int.
  if (datalen > 0x7fffffff - 17) return nullptr;
  Net_Message* m = new_message(Type, 17 + datalen);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  memcpy(p, guid, 16);
  p[16] = flags;
  if (datalen) memcpy(p + 17, audio_data, (size_t)datalen);
  return m;
}

// The template bodies are defined in this source file, so other files can link only to the types
// instantiated here; a new type needs its own line.
template class mpb_interval_write<MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE>;
template class mpb_interval_write<MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE>;

// 0x80 ----------------------------------------------------------------------

int mpb_client_auth_user::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_CLIENT_AUTH_USER, 21, &p);
  if (r) return r;
  const int len = msg->get_size();
  const int n = str_in(p, len, 20);
  // Two 32-bit values follow the name, so 8 bytes must remain. With "bob" n is 3, the values sit
  // at 24 and 28 and the message takes 32 bytes.
  if (n < 0 || len - (20 + n + 1) < 8) return 3;
  memcpy(passhash, p, 20);
  username = (const char*)p + 20;
  client_caps = (int)get_u32(p + 20 + n + 1);
  client_version = (int)get_u32(p + 20 + n + 1 + 4);
  return 0;
}

Net_Message* mpb_client_auth_user::build()
{
  const int n = slen(username);
  Net_Message* m = new_message(MESSAGE_CLIENT_AUTH_USER, 29 + n);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  memcpy(p, passhash, 20);
  put_str(p + 20, username);
  put_u32(p + 21 + n, (unsigned int)client_caps);
  put_u32(p + 25 + n, (unsigned int)client_version);
  return m;
}

// 0x81 ----------------------------------------------------------------------

void mpb_client_set_usermask::build_add_rec(const char* username, unsigned int chflags)
{
  unsigned char* p = add_record(slen(username) + 1 + 4);
  if (!p) return;
  const int n = put_str(p, username);
  put_u32(p + n, chflags);
}

int mpb_client_set_usermask::parse_get_rec(int offs, const char** username,
                                           unsigned int* chflags) const
{
  int len = 0;
  const unsigned char* p = parsed(offs, &len);
  // Fewer than 5 bytes can't hold an empty name and its flags, so the walk ends with 0. A longer
  // rest that doesn't form a record gives -1. "ann" at offset 0 returns 3 + 1 + 4 = 8.
  if (!p || len - offs < 5) return 0;
  const int n = str_in(p, len, offs);
  if (n < 0 || len - (offs + n + 1) < 4) return -1;
  if (username) *username = (const char*)p + offs;
  if (chflags) *chflags = get_u32(p + offs + n + 1);
  return offs + n + 1 + 4;
}

// 0x82 ----------------------------------------------------------------------

Net_Message* mpb_client_set_channel_info::start()
{
  // Opens the message with the size of the parameter block, which holds for each record in it, so
  // mpisize must be set before the first add.
  Net_Message* m = new_message(MESSAGE_CLIENT_SET_CHANNEL_INFO, 2);
  if (m) put_u16((unsigned char*)m->get_data(), (unsigned int)clamp(mpisize, 0, 65535));
  return m;
}

void mpb_client_set_channel_info::build_add_rec(const char* chname, short volume, int pan,
                                                int flags)
{
  // Needed ahead of add_record, so that the size field exists to be read even for the first
  // record.
  Net_Message* m = building();
  if (!m) return;
  // The block size is the one the message was started with.
  const int psize = (int)get_u16((const unsigned char*)m->get_data());
  unsigned char* p = add_record(slen(chname) + 1 + psize);
  if (!p) return;
  const int n = put_str(p, chname);
  unsigned char block[4];
  put_u16(block, (unsigned int)(unsigned short)volume);
  block[2] = (unsigned char)(signed char)clamp(pan, -128, 127);
  block[3] = (unsigned char)flags;
  // Zeroing covers block sizes above 4. Sizes below 4 cut the fields short, so a size of 2 sends
  // the volume alone.
  memset(p + n, 0, (size_t)psize);
  memcpy(p + n, block, (size_t)(psize < 4 ? psize : 4));
}

int mpb_client_set_channel_info::parse_get_rec(int offs, const char** chname, short* volume,
                                               int* pan, int* flags) const
{
  int len = 0;
  const unsigned char* p = parsed(offs, &len);
  if (!p || len < 3) return 0;
  const int psize = (int)get_u16(p);
  // offs counts from behind the two-byte size field, so a walk starts at 0 here as well.
  const int pos = 2 + offs;
  if (pos >= len || len - pos < psize) return 0;
  const int n = str_in(p, len, pos);
  if (n < 0 || len - (pos + n + 1) < psize) return -1;
  const unsigned char* b = p + pos + n + 1;
  if (chname) *chname = (const char*)p + pos;
  // Fields the block is too short for come back as 0, and bytes beyond the fourth are skipped.
  if (volume) *volume = psize >= 2 ? (short)get_u16(b) : 0;
  if (pan) *pan = psize >= 3 ? b[2] : 0;
  if (flags) *flags = psize >= 4 ? b[3] : 0;
  // Again leaves out the size field: "gtr" with a block size of 4 returns 3 + 1 + 4 = 8, which the
  // next call reads at byte 10.
  return offs + n + 1 + psize;
}

// 0x83 ----------------------------------------------------------------------

int mpb_client_upload_interval_begin::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 25, &p);
  if (r) return r;
  // Same header as 0x04 but with no name after it, hence a minimum of 25 instead of 26.
  get_begin(p, this);
  return 0;
}

Net_Message* mpb_client_upload_interval_begin::build()
{
  Net_Message* m = new_message(MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN, 25);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  put_begin(p, *this);
  return m;
}

// 0xC0 ----------------------------------------------------------------------

int mpb_chat_message::parse(Net_Message* msg)
{
  const unsigned char* p = nullptr;
  const int r = check(msg, MESSAGE_CHAT_MESSAGE, 1, &p);
  if (r) return r;
  const int len = msg->get_size();
  int n = str_in(p, len, 0);
  if (n < 0) return 3;
  parms[0] = (const char*)p;
  // Cleared so that pointers from an earlier parse don't survive a message with fewer strings.
  for (int i = 1; i < 5; ++i) parms[i] = nullptr;
  int pos = n + 1;
  for (int i = 1; i < 5; ++i)
  {
    n = str_in(p, len, pos);
    // Only the first string is required. A missing or unterminated later one ends the list, and
    // those before it stay.
    if (n < 0) break;
    parms[i] = (const char*)p + pos;
    pos += n + 1;
  }
  return 0;
}

Net_Message* mpb_chat_message::build()
{
  int size = 0;
  // A null entry costs one byte and goes out as an empty string, so it parses back as "" and not
  // as null.
  for (const char* s : parms) size += slen(s) + 1;
  Net_Message* m = new_message(MESSAGE_CHAT_MESSAGE, size);
  if (!m) return nullptr;
  unsigned char* p = (unsigned char*)m->get_data();
  for (const char* s : parms) p += put_str(p, s);
  return m;
}
