#include "net/asyncdns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "net/connection.h"

static const unsigned int kNoAddress = 0xffffffffu;

unsigned int JNL_AsyncDNS::system_forward(void*, const char* host)
{
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return kNoAddress;
  unsigned int addr = kNoAddress;
  for (addrinfo* p = res; p; p = p->ai_next)
  {
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in))
    {
      addr = ((const sockaddr_in*)p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return addr;
}

void JNL_AsyncDNS::system_reverse(void*, unsigned int addr, char* host, int hostsize)
{
  if (hostsize < 1) return;
  host[0] = 0;
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  char buf[NI_MAXHOST];
  if (getnameinfo((const sockaddr*)&sa, sizeof(sa), buf, sizeof(buf), nullptr, 0, NI_NAMEREQD) == 0)
  {
    strncpy(host, buf, (size_t)hostsize - 1);
    host[hostsize - 1] = 0;
  }
}

struct JNL_AsyncDNS::shared_state
{
  cache_entry* cache = nullptr;
  int cache_size = 0;
  JNL_AsyncDNSLookup lookup{};
  // Set by the owner's destructor: the worker takes no further entry.
  std::atomic<bool> stopping{false};
  // A worker thread exists and may still take entries; cleared by the
  // worker under done_mutex.
  std::atomic<bool> worker_running{false};
  std::mutex done_mutex;
  std::condition_variable done;

  ~shared_state() { free(cache); }
};

JNL_AsyncDNS::JNL_AsyncDNS(int entries) : JNL_AsyncDNS(entries, nullptr) {}

JNL_AsyncDNS::JNL_AsyncDNS(int entries, const JNL_AsyncDNSLookup* lookup)
    : m_state(new (std::nothrow) shared_state), m_cache(nullptr), m_cache_size(0)
{
  if (!m_state) return;
  if (lookup && lookup->forward && lookup->reverse)
    m_state->lookup = *lookup;
  else
    m_state->lookup = JNL_AsyncDNSLookup{system_forward, system_reverse, nullptr};

  if (entries > 0)
  {
    m_cache = (cache_entry*)calloc((size_t)entries, sizeof(cache_entry));
    if (m_cache)
    {
      for (int i = 0; i < entries; i++) new (&m_cache[i].state) std::atomic<unsigned char>(ENTRY_FREE);
      m_cache_size = entries;
    }
  }
  m_state->cache = m_cache;
  m_state->cache_size = m_cache_size;
}

// A system lookup can take many seconds; the owner (a connection being torn
// down, often under a caller's lock) must not wait for it. The worker keeps
// the shared table alive until it is done. A replaced lookup with a context
// is waited for: its owner may free the context as soon as this returns.
JNL_AsyncDNS::~JNL_AsyncDNS()
{
  if (!m_state) return;
  m_state->stopping.store(true, std::memory_order_release);
  if (m_state->lookup.ctx)
  {
    std::unique_lock<std::mutex> lock(m_state->done_mutex);
    m_state->done.wait(lock, [this] { return !m_state->worker_running.load(std::memory_order_acquire); });
  }
}

void* JNL_AsyncDNS::worker_thread(void* arg)
{
  std::shared_ptr<shared_state>* held = (std::shared_ptr<shared_state>*)arg;
  worker_pass(**held);
  delete held; // may free the table when the owner is gone
  return nullptr;
}

void JNL_AsyncDNS::worker_pass(shared_state& st)
{
  JNL::open_socketlib();
  for (int i = 0; i < st.cache_size && !st.stopping.load(std::memory_order_acquire); i++)
  {
    cache_entry* e = &st.cache[i];
    if (e->state.load(std::memory_order_acquire) != ENTRY_PENDING) continue;
    if (e->mode == MODE_FORWARD)
    {
      e->addr = st.lookup.forward(st.lookup.ctx, e->hostname);
    }
    else
    {
      char name[256];
      name[0] = 0;
      st.lookup.reverse(st.lookup.ctx, e->addr, name, (int)sizeof(name));
      name[sizeof(name) - 1] = 0;
      memcpy(e->hostname, name, sizeof(name));
    }
    e->state.store(ENTRY_RESOLVED, std::memory_order_release);
  }
  JNL::close_socketlib();
  {
    std::lock_guard<std::mutex> lock(st.done_mutex);
    st.worker_running.store(false, std::memory_order_release);
  }
  st.done.notify_all();
}

void JNL_AsyncDNS::ensure_worker()
{
  if (!m_state || m_state->worker_running.load(std::memory_order_acquire)) return;
  std::shared_ptr<shared_state>* held = new (std::nothrow) std::shared_ptr<shared_state>(m_state);
  if (!held) return; // a later request retries
  m_state->worker_running.store(true, std::memory_order_release);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, worker_thread, held) == 0)
  {
    pthread_detach(thread);
  }
  else
  {
    delete held;
    m_state->worker_running.store(false, std::memory_order_release); // a later request retries
  }
}

// A never used entry first, else the least recently used resolved one; -1
// when every entry is still pending (the worker may be reading those).
int JNL_AsyncDNS::find_slot()
{
  int best = -1;
  for (int i = 0; i < m_cache_size; i++)
  {
    unsigned char st = m_cache[i].state.load(std::memory_order_acquire);
    if (st == ENTRY_FREE) return i;
    if (st == ENTRY_RESOLVED && (best < 0 || m_cache[i].last_used < m_cache[best].last_used)) best = i;
  }
  return best;
}

JNL_AsyncDNS::cache_entry* JNL_AsyncDNS::resolved_entry(unsigned char mode, const char* hostname,
                                                        unsigned int addr, int* result)
{
  for (int i = 0; i < m_cache_size; i++)
  {
    cache_entry* e = &m_cache[i];
    const unsigned char st = e->state.load(std::memory_order_acquire);
    if (st == ENTRY_FREE || e->mode != mode) continue;
    if (mode == MODE_FORWARD ? strcasecmp(e->hostname, hostname) != 0 : e->addr != addr) continue;
    e->last_used = time(nullptr);
    if (st == ENTRY_RESOLVED) return e;
    ensure_worker();
    *result = 1;
    return nullptr;
  }

  const int slot = find_slot();
  if (slot < 0)
  {
    *result = -1;
    return nullptr;
  }
  cache_entry* e = &m_cache[slot];
  if (mode == MODE_FORWARD)
  {
    strncpy(e->hostname, hostname, sizeof(e->hostname) - 1);
    e->hostname[sizeof(e->hostname) - 1] = 0;
  }
  else
  {
    e->hostname[0] = 0;
  }
  e->addr = addr;
  e->mode = mode;
  e->last_used = time(nullptr);
  e->state.store(ENTRY_PENDING, std::memory_order_release);
  ensure_worker();
  *result = 1;
  return nullptr;
}

int JNL_AsyncDNS::resolve(const char* hostname, unsigned int* addr)
{
  if (!hostname || !addr) return -1;
  unsigned int numeric = JNL::ipstr_to_addr(hostname);
  if (numeric != kNoAddress)
  {
    *addr = numeric;
    return 0;
  }
  // A name that does not fit an entry could never be found again and would
  // fill the table with copies of itself.
  if (!m_cache_size || strlen(hostname) > sizeof(m_cache[0].hostname) - 1) return -1;

  int r = 0;
  const cache_entry* e = resolved_entry(MODE_FORWARD, hostname, kNoAddress, &r);
  if (!e) return r;
  if (e->addr == kNoAddress) return -1;
  *addr = e->addr;
  return 0;
}

int JNL_AsyncDNS::reverse(unsigned int addr, char* hostname)
{
  if (!hostname || addr == kNoAddress) return -1;
  if (!m_cache_size) return -1;

  int r = 0;
  const cache_entry* e = resolved_entry(MODE_REVERSE, nullptr, addr, &r);
  if (!e) return r;
  if (!e->hostname[0]) return -1;
  memcpy(hostname, e->hostname, strlen(e->hostname) + 1);
  return 0;
}
