// Replaces the global operator new of the one test executable that includes
// it: counts allocations, and can refuse large ones, so tests can show that a
// block step allocates nothing and what preparation does without memory.
// The thread sanitizer's runtime owns operator new, so there nothing is
// replaced and kAllocHooks is false. Include from exactly one file.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__GNUC__) && !defined(__clang__)
// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SORVANE_TEST_NO_NEW_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SORVANE_TEST_NO_NEW_REPLACEMENT 1
#endif

namespace alloc_hooks
{
inline std::atomic<bool> refuseLarge{false}; // refuse blocks of 1 MB and more
inline std::atomic<long> count{0};
#ifdef SORVANE_TEST_NO_NEW_REPLACEMENT
constexpr bool kActive = false;
#else
constexpr bool kActive = true;
#endif
} // namespace alloc_hooks

#ifndef SORVANE_TEST_NO_NEW_REPLACEMENT
void* operator new(std::size_t size)
{
  alloc_hooks::count.fetch_add(1, std::memory_order_relaxed);
  if (alloc_hooks::refuseLarge.load() && size >= 1000000)
    throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
