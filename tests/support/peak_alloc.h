// Peak heap use of one thread, for tests that bound what hostile input can
// make us hold. This header replaces the allocation functions (or, under a
// sanitizer, installs its allocation hooks), so include it in exactly one
// source file of one test program.
//
//   peak_alloc::Scope scope;   // on the thread to watch
//   ... work ...
//   scope.peakBytes()          // most bytes held at once, counted from the
//                              // scope's start (allocations minus frees of
//                              // this thread, in usable block sizes)
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PEAK_ALLOC_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PEAK_ALLOC_SANITIZED 1
#endif

#ifdef PEAK_ALLOC_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace peak_alloc
{

struct Counter
{
  bool watched = false;
  int64_t live = 0;
  int64_t peak = 0;
};
inline thread_local Counter t_counter;

inline void added(size_t n)
{
  Counter& c = t_counter;
  if (!c.watched) return;
  c.live += (int64_t)n;
  c.peak = std::max(c.peak, c.live);
}
inline void removed(size_t n)
{
  Counter& c = t_counter;
  if (c.watched) c.live -= (int64_t)n;
}

class Scope
{
public:
  Scope() { t_counter = Counter{true, 0, 0}; }
  ~Scope() { t_counter.watched = false; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  int64_t peakBytes() const { return t_counter.peak; }
};

} // namespace peak_alloc

#ifdef PEAK_ALLOC_SANITIZED
namespace
{
void peakMallocHook(const volatile void*, size_t size) { peak_alloc::added(size); }
void peakFreeHook(const volatile void* p)
{
  if (p) peak_alloc::removed(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
struct PeakHooks
{
  PeakHooks() { __sanitizer_install_malloc_and_free_hooks(peakMallocHook, peakFreeHook); }
} g_peak_hooks;
} // namespace
#else
#include "support/libc_alloc.h"
// libstdc++'s operator new comes down to malloc, so these see it too.
extern "C" {
void* malloc(size_t n)
{
  void* p = __libc_malloc(n);
  if (p) peak_alloc::added(malloc_usable_size(p));
  return p;
}
void* calloc(size_t a, size_t b)
{
  void* p = __libc_calloc(a, b);
  if (p) peak_alloc::added(malloc_usable_size(p));
  return p;
}
void* realloc(void* old, size_t n)
{
  const size_t before = old ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p || n == 0)
  {
    peak_alloc::removed(before);
    if (p) peak_alloc::added(malloc_usable_size(p));
  }
  return p;
}
void free(void* p)
{
  if (p) peak_alloc::removed(malloc_usable_size(p));
  __libc_free(p);
}
void* memalign(size_t a, size_t n)
{
  void* p = __libc_memalign(a, n);
  if (p) peak_alloc::added(malloc_usable_size(p));
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n)
{
  void* p = memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
