// Counting hooks for the real-time tests: this header replaces the global
// allocation functions and the pthread mutex entry points and counts every
// call made on the thread that marks itself as the audio thread. It defines
// those functions, so include it in exactly one source file per test
// program (each real-time test is a program of its own).
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RT_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RT_TSAN 1
#endif

#ifdef RT_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace
{

thread_local bool t_watched = false;
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_locks{0};

inline void countAlloc()
{
  if (t_watched) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
inline void countFree()
{
  if (t_watched) g_frees.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifdef RT_SANITIZED
// The sanitizer owns malloc; its hooks see every allocation, operator new included.
namespace
{
void rtMallocHook(const volatile void*, size_t) { countAlloc(); }
void rtFreeHook(const volatile void*) { countFree(); }
struct InstallHooks
{
  InstallHooks() { __sanitizer_install_malloc_and_free_hooks(rtMallocHook, rtFreeHook); }
} g_install_hooks;
} // namespace
#else
#include "support/libc_alloc.h"
extern "C" {
void* malloc(size_t n)
{
  countAlloc();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
  countAlloc();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
  countAlloc();
  return __libc_realloc(p, n);
}
void free(void* p)
{
  if (p) countFree();
  __libc_free(p);
}
void* memalign(size_t a, size_t n)
{
  countAlloc();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n)
{
  countAlloc();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
  countAlloc();
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// Global operator new/delete, counted on their own as well.
void* operator new(size_t n)
{
  countAlloc();
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
  countAlloc();
  return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t a)
{
  countAlloc();
  if (void* p = __libc_memalign((size_t)a, n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
  countAlloc();
  return __libc_memalign((size_t)a, n ? n : 1);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept
{
  if (p) countFree();
  __libc_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#endif

#ifndef RT_TSAN
// Every mutex the engine uses (WDL_Mutex over std::recursive_mutex, the
// decode-buffer pool's std::mutex) comes down to these.
namespace
{
using LockFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
template <class F>
F realFn(const char* name)
{
  return (F)dlsym(RTLD_NEXT, name);
}
} // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m)
{
  static LockFn real = realFn<LockFn>("pthread_mutex_lock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
  static LockFn real = realFn<LockFn>("pthread_mutex_trylock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
  static RwFn real = realFn<RwFn>("pthread_rwlock_rdlock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
  static RwFn real = realFn<RwFn>("pthread_rwlock_wrlock");
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(l);
}
}
#define RT_COUNTS_LOCKS 1
#endif
