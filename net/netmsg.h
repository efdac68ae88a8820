// NINJAM message framing and the protocol connection over one TCP stream.
//
// Frame: type byte (0x00..0xFE), payload length u32 LE (0..16416, top bit
// clear), payload. While payload encryption is on, every non-empty payload
// travels as IV + AES-256-CBC ciphertext; the header carries that length.
#pragma once

#include <functional>

#include "net/connection.h"
#include "net/heapbuf.h"

// Largest length field a frame may carry: the encrypted form of a 16384-byte payload.
#define NET_MESSAGE_MAX_SIZE 16416
// Largest payload that can still be encrypted into one frame.
#define NET_MESSAGE_MAX_SIZE_ENCRYPTED 16384
#define NET_MESSAGE_HEADER_SIZE 5
#define NET_MESSAGE_TYPE_INVALID 0xFF
#define MESSAGE_KEEPALIVE 0xFD

// Seconds on a monotonic clock (arbitrary origin). Keepalive and receive
// timeout are measured on it, so a wall-clock jump cannot time a connection out.
double Net_MonotonicSeconds();

// One protocol message: type and payload. Intrusively reference counted; a
// new message starts at 0 and releaseRef() frees it once the last holder lets go.
class Net_Message
{
public:
  Net_Message() : m_hb(4096) {}

  Net_Message(const Net_Message&) = delete;
  Net_Message& operator=(const Net_Message&) = delete;

  int get_type() const { return m_type; }
  void set_type(int type) { m_type = type; }

  int get_size() const { return m_hb.GetSize(); }
  // Storage that cannot be allocated leaves the payload empty (size 0).
  void set_size(int newsize);
  void* get_data() const { return m_hb.Get(); }

  // 0: fewer than 5 bytes; -1: invalid header; 5: header taken, payload sized.
  int parseMessageHeader(const void* data, int len);
  int parseBytesNeeded() const { return get_size() - m_parsepos; }
  // Returns the number of bytes taken.
  int parseAddBytes(const void* data, int len);
  // Writes the 5-byte header for the payload as it stands; 0 when out is null.
  int makeMessageHeader(void* out) const;

  void addRef() { ++m_refcnt; }
  void releaseRef();
  int getRefCount() const { return m_refcnt; }

private:
  ~Net_Message() = default; // only releaseRef() frees a message
  friend class Net_Connection;

  int m_parsepos = 0;
  int m_refcnt = 0;
  int m_type = NET_MESSAGE_TYPE_INVALID;
  WDL_HeapBuf m_hb;
};

// Result codes of Net_Connection::Send.
#define NET_SEND_OK 0
#define NET_SEND_QUEUE_FULL (-1)  // 512 messages waiting; the connection is dead (-2)
#define NET_SEND_TOO_LARGE (-2)   // cannot go out as one valid frame; the connection stays healthy

// Error codes reported by Net_Connection::GetStatus (never cleared once set).
#define NET_CON_ERR_BAD_HEADER (-1)
#define NET_CON_ERR_QUEUE_FULL (-2)
#define NET_CON_ERR_TIMEOUT (-3)
#define NET_CON_ERR_ENCRYPT (-4)
#define NET_CON_ERR_DECRYPT (-5)

// The protocol connection: framing, send queue, keepalive, receive timeout
// and payload encryption over one JNL_IConnection. Polled from one thread;
// takes no lock.
class Net_Connection
{
public:
  using Clock = std::function<double()>;

  // Takes ownership of con (may be null: the connection then reports 1).
  explicit Net_Connection(JNL_IConnection* con, Clock clock = Clock());
  ~Net_Connection();

  Net_Connection(const Net_Connection&) = delete;
  Net_Connection& operator=(const Net_Connection&) = delete;

  // One poll. Clears *wantsleep when bytes moved or a message was handled.
  // Returns at most one complete message, with reference count 0.
  Net_Message* Run(int* wantsleep = nullptr);

  // NET_SEND_OK, NET_SEND_QUEUE_FULL or NET_SEND_TOO_LARGE. A refused message
  // is freed unless someone else holds a reference to it. Null: 0, nothing sent.
  int Send(Net_Message* msg);

  // Error code when set; 1 when the socket is not resolving, connecting or
  // connected; else 0.
  int GetStatus() const;

  // Graceful close of the socket; the argument is unused.
  void Kill(int quick = 0);

  JNL_IConnection* GetConnection() { return m_con; }

  // Current time on this connection's clock (the monotonic clock unless one
  // was injected). The engine sets m_last_send/m_last_recv from it.
  double Now() const { return m_clock ? m_clock() : Net_MonotonicSeconds(); }
  // Both times set to Now(), as the engine does when it changes the keepalive.
  void ResetTimes() { m_last_send = m_last_recv = Now(); }

  int GetMessagesQueued() const;
  // Messages dropped at send time because they no longer fit one frame.
  int GetDroppedOversize() const { return m_dropped_oversize; }

  // Written directly by the engine during login.
  int m_keepalive = 3;        // seconds
  double m_last_send = 0.0;   // Now() seconds
  double m_last_recv = 0.0;   // Now() seconds
  unsigned char m_encryption_on = 0;
  unsigned char m_encryption_key[32] = {};

private:
  void poll(int* wantsleep);
  void queueAdvance();
  bool queueAppend(Net_Message* msg);

  Clock m_clock;
  JNL_IConnection* m_con;
  int m_error = 0;
  int m_sendpos = -1;
  bool m_header_parsed = false;
  Net_Message* m_recvmsg = nullptr;
  WDL_HeapBuf m_sendq; // Net_Message* entries
  int m_sendq_readpos = 0; // bytes
  int m_dropped_oversize = 0;
};
