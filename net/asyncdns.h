// Background host name lookup: the caller polls resolve()/reverse() and
// never blocks; one worker thread at a time does the blocking system calls.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <memory>

class JNL_IAsyncDNS
{
public:
  virtual ~JNL_IAsyncDNS() {}
  // 0: address stored (network order), 1: pending, ask again; -1: failed.
  virtual int resolve(const char* hostname, unsigned int* addr) = 0;
  // 0: name copied (at most 255 characters plus zero), 1: pending, -1: failed.
  virtual int reverse(unsigned int addr, char* hostname) = 0;
};

// The blocking lookups the worker performs. Replaceable so tests can answer
// without touching the system resolver.
struct JNL_AsyncDNSLookup
{
  // Returns the first IPv4 address of host in network order, all ones when none.
  unsigned int (*forward)(void* ctx, const char* host);
  // Writes the name for addr (network order) into host, "" when none.
  void (*reverse)(void* ctx, unsigned int addr, char* host, int hostsize);
  void* ctx;
};

// Destroying the resolver never waits for a system lookup in progress: the
// worker is detached and finishes its current call on its own, then frees
// the table it shares with this object. A replaced lookup with a non-null
// ctx is waited for instead, since its owner may free ctx right after.
class JNL_AsyncDNS : public JNL_IAsyncDNS
{
public:
  explicit JNL_AsyncDNS(int entries = 64);
  // lookup == null uses the system resolver.
  JNL_AsyncDNS(int entries, const JNL_AsyncDNSLookup* lookup);
  ~JNL_AsyncDNS() override;

  JNL_AsyncDNS(const JNL_AsyncDNS&) = delete;
  JNL_AsyncDNS& operator=(const JNL_AsyncDNS&) = delete;

  int resolve(const char* hostname, unsigned int* addr) override;
  int reverse(unsigned int addr, char* hostname) override;

  static unsigned int system_forward(void* ctx, const char* host);
  static void system_reverse(void* ctx, unsigned int addr, char* host, int hostsize);

private:
  enum : unsigned char
  {
    ENTRY_FREE = 0,
    ENTRY_PENDING = 1,
    ENTRY_RESOLVED = 2,
  };
  enum : unsigned char
  {
    MODE_FORWARD = 0,
    MODE_REVERSE = 1,
  };

  struct cache_entry
  {
    // The one hand-off point between owner and worker: whoever fills the
    // entry stores this last (release); the other side loads it first (acquire).
    std::atomic<unsigned char> state;
    unsigned char mode;
    time_t last_used; // owner thread only
    unsigned int addr;
    char hostname[256];
  };

  // The table and the lookup, shared by the owner and a running worker;
  // whichever lets go last frees it.
  struct shared_state;

  int find_slot();
  // The resolved entry of a lookup by name (forward) or address (reverse).
  // Null while the lookup is pending (*result 1; a new one is queued if
  // need be and the worker runs) or when every entry is still pending
  // (*result -1).
  cache_entry* resolved_entry(unsigned char mode, const char* hostname, unsigned int addr, int* result);
  void ensure_worker();
  static void* worker_thread(void* arg);
  static void worker_pass(shared_state& st);

  std::shared_ptr<shared_state> m_state;
  cache_entry* m_cache; // m_state's table
  int m_cache_size;
};
