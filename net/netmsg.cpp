/*
 * Turns messages into framed bytes on one stream and back again. Send only puts a referenced
 * pointer in a queue; Run does the work: it drives the socket, queues a keepalive after silence,
 * encrypts and writes queued messages, then reads until one message is complete or no input is
 * left. Between calls, m_sendpos holds the progress of the message being written, while m_recvmsg
 * and m_header_parsed hold that of the one being read. The first error in m_error is final for
 * Run, which from then on returns at once.
 */
#include "net/netmsg.h"

#include <chrono>
#include <cstring>

#include "net/payload_crypto.h"

double Net_MonotonicSeconds()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static unsigned int read_u32le(const unsigned char* p)
{
  // Bytes 20 40 00 00 (hex) give 0x4020 = 16416. The casts to unsigned keep the shift by 24 from
  // overflowing a signed int.
  return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) |
         ((unsigned int)p[3] << 24);
}

// 0 when fewer than 5 bytes, -1 for an invalid header, else 5 with *type/*len set.
static int parse_header(const unsigned char* p, int len, int* type, int* plen)
{
  if (len < NET_MESSAGE_HEADER_SIZE) return 0;
  const unsigned int l = read_u32le(p + 1);
  // The length is compared as unsigned, so a value that passes fits an int and cannot turn
  // negative in the cast below.
  if (p[0] == NET_MESSAGE_TYPE_INVALID || (l & 0x80000000u) || l > NET_MESSAGE_MAX_SIZE) return -1;
  *type = p[0];
  *plen = (int)l;
  return NET_MESSAGE_HEADER_SIZE;
}

void Net_Message::set_size(int newsize)
{
  if (newsize < 0) newsize = 0;
  m_hb.Resize(newsize, false);
  // A failed resize is recognised by the size not matching; callers detect it by comparing
  // get_size() with what they asked for.
  if (m_hb.GetSize() != newsize) m_hb.Resize(0, true);
}

int Net_Message::parseMessageHeader(const void* data, int len)
{
  if (!data) return 0;
  int type = 0, plen = 0;
  const int r = parse_header((const unsigned char*)data, len, &type, &plen);
  // On a short or invalid header the message keeps its old type, size and parse position.
  if (r <= 0) return r;
  m_type = type;
  set_size(plen);
  m_parsepos = 0;
  return r;
}

int Net_Message::parseAddBytes(const void* data, int len)
{
  char* p = (char*)get_data();
  if (!p || !data || len <= 0) return 0;
  // Takes no more than this payload still lacks, so bytes of a following frame stay with the
  // caller.
  const int n = len < parseBytesNeeded() ? len : parseBytesNeeded();
  if (n <= 0) return 0;
  memcpy(p + m_parsepos, data, (size_t)n);
  m_parsepos += n;
  return n;
}

int Net_Message::makeMessageHeader(void* out) const
{
  if (!out) return 0;
  unsigned char* p = (unsigned char*)out;
  const unsigned int l = (unsigned int)get_size();
  p[0] = (unsigned char)m_type;
  p[1] = (unsigned char)(l & 0xff);
  p[2] = (unsigned char)((l >> 8) & 0xff);
  p[3] = (unsigned char)((l >> 16) & 0xff);
  p[4] = (unsigned char)((l >> 24) & 0xff);
  return NET_MESSAGE_HEADER_SIZE;
}

void Net_Message::releaseRef()
{
  // The test is <= 0 so that a message nobody has referenced yet (count 0) is freed by a single
  // call too.
  if (--m_refcnt <= 0) delete this;
}

// ---------------------------------------------------------------------------

static const int kEntry = (int)sizeof(Net_Message*);
// The limit is compared with waiting bytes: with 8-byte pointers, 511 entries are 4088 bytes and
// still admit one more, 512 are 4096 and do not.
static const int kQueueLimitBytes = 4095; // 512 waiting entries refuse the next
static const int kPeekSize = 8192;

Net_Connection::Net_Connection(JNL_IConnection* con, Clock clock)
  : m_clock(std::move(clock)), m_con(con), m_sendq(4096)
{
  m_last_send = m_last_recv = Now();
}

Net_Connection::~Net_Connection()
{
  const int used = m_sendq.GetSize();
  Net_Message** q = (Net_Message**)m_sendq.Get();
  // Entries before the read position were released when they were sent or dropped, so the walk
  // starts at the first waiting one.
  for (int pos = m_sendq_readpos; q && pos + kEntry <= used; pos += kEntry)
  {
    Net_Message* m = q[pos / kEntry];
    if (m) m->releaseRef();
  }
  m_sendq.Resize(0, true);
  delete m_con;
  if (m_recvmsg) m_recvmsg->releaseRef(); // count 0: freed
  wipe_key_material(m_encryption_key, sizeof(m_encryption_key));
}

int Net_Connection::GetMessagesQueued() const
{
  const int n = (m_sendq.GetSize() - m_sendq_readpos) / kEntry;
  return n > 0 ? n : 0;
}

int Net_Connection::GetStatus() const
{
  if (m_error) return m_error;
  if (!m_con) return 1;
  const int st = m_con->get_state();
  if (st < JNL_IConnection::STATE_RESOLVING || st > JNL_IConnection::STATE_CONNECTED) return 1;
  return 0;
}

void Net_Connection::Kill(int)
{
  if (m_con) m_con->close(0);
}

bool Net_Connection::queueAppend(Net_Message* msg)
{
  // Once everything has been sent, the used-up entries are discarded and the queue starts again at
  // offset 0.
  if (m_sendq_readpos >= m_sendq.GetSize())
  {
    m_sendq.Resize(0, false);
    m_sendq_readpos = 0;
  }
  const int used = m_sendq.GetSize();
  m_sendq.Resize(used + kEntry, false);
  if (m_sendq.GetSize() != used + kEntry) return false;
  ((Net_Message**)m_sendq.Get())[used / kEntry] = msg;
  return true;
}

int Net_Connection::Send(Net_Message* msg)
{
  if (!msg) return NET_SEND_OK;
  // The reference is taken before any check, so the releaseRef() on each refusal path frees a
  // message that arrived with count 0. On success the queue keeps this reference until the message
  // is sent or dropped.
  msg->addRef();

  // A payload that cannot form one valid frame is refused on its own: the
  // stream stays in sync and the session goes on (an over-long chat line must
  // not end it).
  const int type = msg->get_type();
  // Encryption adds up to 32 bytes, so a 16384-byte payload just reaches the frame limit of 16416.
  const int limit = m_encryption_on ? NET_MESSAGE_MAX_SIZE_ENCRYPTED : NET_MESSAGE_MAX_SIZE;
  if (type < 0 || type >= NET_MESSAGE_TYPE_INVALID || msg->get_size() > limit)
  {
    msg->releaseRef();
    return NET_SEND_TOO_LARGE;
  }

  if (m_sendq.GetSize() - m_sendq_readpos > kQueueLimitBytes || !queueAppend(msg))
  {
    m_error = NET_CON_ERR_QUEUE_FULL;
    msg->releaseRef();
    return NET_SEND_QUEUE_FULL;
  }
  return NET_SEND_OK;
}

void Net_Connection::poll(int* wantsleep)
{
  // Uses m_con unchecked; Run returns early when it is null.
  int sent = 0, recvd = 0;
  m_con->run(-1, -1, &sent, &recvd);
  if ((sent || recvd) && wantsleep) *wantsleep = 0;
}

void Net_Connection::queueAdvance()
{
  m_sendq_readpos += kEntry;
  if (m_sendq_readpos > m_sendq.GetSize()) m_sendq_readpos = m_sendq.GetSize();
  // -1 means the header of the entry now at the front has not been written yet.
  m_sendpos = -1;
}

Net_Message* Net_Connection::Run(int* wantsleep)
{
  if (!m_con || m_error) return nullptr;

  poll(wantsleep);
  const double now = Now();

  // Keepalive: only once everything queued has gone out and we then stayed silent.
  if (m_sendq_readpos < m_sendq.GetSize())
  {
    // While anything waits, the silence timer is pushed forward, so the keepalive interval counts
    // from the last Run that found the queue non-empty.
    m_last_send = now;
  }
  else if (now > m_last_send + m_keepalive)
  {
    Net_Message* ka = new Net_Message;
    ka->set_type(MESSAGE_KEEPALIVE);
    ka->addRef();
    // Nothing is waiting in this branch, so emptying the queue loses only entries already sent.
    m_sendq.Resize(0, false);
    m_sendq_readpos = 0;
    if (queueAppend(ka))
      m_sendpos = -1;
    else
      ka->releaseRef();
    m_last_send = now;
  }

  // Sending.
  while (m_con->send_bytes_available() > 64)
  {
    if (m_sendq_readpos + kEntry > m_sendq.GetSize()) break;
    Net_Message** slot = (Net_Message**)m_sendq.Get() + m_sendq_readpos / kEntry;
    Net_Message* m = *slot;
    if (!m)
    {
      queueAdvance();
      continue;
    }
    if (wantsleep) *wantsleep = 0;

    if (m_sendpos < 0)
    {
      const int limit = m_encryption_on ? NET_MESSAGE_MAX_SIZE_ENCRYPTED : NET_MESSAGE_MAX_SIZE;
      if (m->get_size() > limit)
      {
        // Grown after Send, or queued before encryption went on: it can no
        // longer be one frame, so it is dropped rather than breaking the stream.
        ++m_dropped_oversize;
        m->releaseRef();
        *slot = nullptr;
        queueAdvance();
        continue;
      }
      // Encryption happens when a message reaches the front, not in Send, so one queued earlier
      // goes out under the setting and key in force now. Empty payloads travel as they are.
      if (m_encryption_on && m->get_size() > 0)
      {
        auto [enc, enc_ok] =
          encrypt_payload((const unsigned char*)m->get_data(), m->get_size(), m_encryption_key);
        Net_Message* em = nullptr;
        if (enc_ok && !enc.empty() && (int)enc.size() <= NET_MESSAGE_MAX_SIZE)
        {
          em = new Net_Message;
          em->set_type(m->get_type());
          em->set_size((int)enc.size());
          if (em->get_size() != (int)enc.size() || !em->get_data())
          {
            em->releaseRef();
            em = nullptr;
          }
          else
          {
            memcpy(em->get_data(), enc.data(), enc.size());
          }
        }
        if (!em)
        {
          // The plain message stays in its slot with its reference, and the destructor releases
          // it.
          m_error = NET_CON_ERR_ENCRYPT;
          break;
        }
        // The ciphertext replaces the original in the queue slot, so a later Run resumes the same
        // bytes at m_sendpos instead of encrypting again. The original may be shared with other
        // holders and is left unmodified.
        em->addRef();
        m->releaseRef();
        *slot = em;
        m = em;
      }
      unsigned char hdr[NET_MESSAGE_HEADER_SIZE];
      m->makeMessageHeader(hdr);
      // The loop condition leaves room for more than 64 bytes, so the 5-byte header is written
      // whole.
      m_con->send_bytes(hdr, NET_MESSAGE_HEADER_SIZE);
      m_sendpos = 0;
    }

    const int remaining = m->get_size() - m_sendpos;
    if (remaining > 0)
    {
      int n = m_con->send_bytes_available();
      if (n > remaining) n = remaining;
      if (n >= 1)
      {
        m_con->send_bytes((const char*)m->get_data() + m_sendpos, n);
        m_sendpos += n;
      }
    }
    // Also true straight after the header for an empty payload such as a keepalive.
    if (m->get_size() - m_sendpos <= 0)
    {
      m->releaseRef();
      *slot = nullptr;
      queueAdvance();
    }
    poll(wantsleep);
  }

  // Compaction once more than half of the queue has been sent.
  if (m_sendq_readpos > m_sendq.GetSize() / 2)
  {
    // With 80 bytes queued and a read position of 48, the last 32 move to the front. m_sendpos
    // counts within the message, so a half-sent one carries on unaffected.
    const int left = m_sendq.GetSize() - m_sendq_readpos;
    if (left > 0) memmove(m_sendq.Get(), (char*)m_sendq.Get() + m_sendq_readpos, (size_t)left);
    m_sendq.Resize(left > 0 ? left : 0, false);
    m_sendq_readpos = 0;
  }

  // Receiving.
  Net_Message* done = nullptr;
  if (!m_error)
  {
    if (!m_recvmsg)
    {
      m_recvmsg = new Net_Message;
      m_header_parsed = false;
    }
    for (;;)
    {
      // A partly filled m_recvmsg is kept for the next Run.
      if (m_con->recv_bytes_available() < 1) break;
      unsigned char buf[kPeekSize];
      const int got = m_con->peek_bytes(buf, kPeekSize);
      int used = 0;
      if (!m_header_parsed)
      {
        int type = 0, plen = 0;
        const int r = parse_header(buf, got, &type, &plen);
        // An incomplete header has only been peeked at, so its bytes stay in the connection and
        // are seen again next time.
        if (r == 0) break;
        if (r < 0)
        {
          m_error = NET_CON_ERR_BAD_HEADER;
          break;
        }
        m_recvmsg->set_type(type);
        m_recvmsg->set_size(plen);
        if (m_recvmsg->get_size() != plen)
        {
          // No storage for a valid frame: the stream cannot be followed.
          m_error = NET_CON_ERR_BAD_HEADER;
          break;
        }
        m_recvmsg->m_parsepos = 0;
        m_header_parsed = true;
        used = NET_MESSAGE_HEADER_SIZE;
      }
      used += m_recvmsg->parseAddBytes(buf + used, got - used);
      // Consumes just what this frame used: of 12 bytes peeked with a 4-byte payload, 5 + 4 = 9 go
      // and 3 remain for the next frame.
      if (used > 0) m_con->recv_bytes(buf, used); // bytes already copied

      if (m_recvmsg->parseBytesNeeded() > 0)
      {
        if (wantsleep) *wantsleep = 0;
        continue;
      }

      Net_Message* m = m_recvmsg;
      // Ownership passes to the local pointer, and a later Run allocates a fresh message.
      m_recvmsg = nullptr;
      m_header_parsed = false;
      if (m->get_size() > 0 && m_encryption_on)
      {
        auto [dec, ok] =
          decrypt_payload((const unsigned char*)m->get_data(), m->get_size(), m_encryption_key);
        if (ok)
        {
          // The plaintext replaces the ciphertext in the same message, so the caller sees the
          // decrypted size.
          m->set_size((int)dec.size());
          if (m->get_size() != (int)dec.size())
            ok = false;
          else if (!dec.empty())
            memcpy(m->get_data(), dec.data(), dec.size());
        }
        if (!ok)
        {
          m->releaseRef();
          m_error = NET_CON_ERR_DECRYPT;
          break;
        }
      }
      if (wantsleep) *wantsleep = 0;
      done = m;
      break;
    }
  }

  poll(wantsleep);

  if (done)
  {
    // Only a complete message refreshes the receive time; partial data does not.
    m_last_recv = now;
    return done;
  }
  // With the default keepalive of 3 seconds, the connection times out after more than 9 seconds
  // without a complete message.
  if (!m_error && now > m_last_recv + 3.0 * m_keepalive) m_error = NET_CON_ERR_TIMEOUT;
  return nullptr;
}
