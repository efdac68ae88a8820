#pragma once

// Fixed-capacity lock-free ring for exactly one producer thread and one
// consumer thread. N slots hold at most N-1 items (one slot stays empty so
// that "full" and "empty" differ). A push onto a full ring fails and the
// caller keeps the item. Each index sits on its own cache line so producer
// and consumer do not fight over one line.
//
// Besides try_push/try_pop, big items (audio blocks) can be written and read
// in place: the producer fills producer_slot() and calls commit(), the
// consumer reads peek() and calls consume().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace larkspan
{

template <class T, size_t N>
class SpscRing
{
  static_assert(N >= 2 && (N & (N - 1)) == 0, "slot count must be a power of two");

public:
  static constexpr size_t kSlots = N;
  static constexpr uint64_t kMask = (uint64_t)N - 1;

  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  static constexpr size_t capacity() { return N - 1; }

  // Producer only.
  bool try_push(T&& item)
  {
    const uint64_t w = m_write.load(std::memory_order_relaxed);
    const uint64_t next = (w + 1) & kMask;
    if (next == m_read.load(std::memory_order_acquire)) return false;
    m_slots[w] = std::move(item);
    m_write.store(next, std::memory_order_release);
    return true;
  }
  bool try_push(const T& item)
  {
    T copy(item);
    return try_push(std::move(copy));
  }

  // Producer only: the slot the next commit() publishes, or null when full.
  T* producer_slot()
  {
    const uint64_t w = m_write.load(std::memory_order_relaxed);
    if (((w + 1) & kMask) == m_read.load(std::memory_order_acquire)) return nullptr;
    return &m_slots[w];
  }
  // Producer only: publishes the slot returned by producer_slot().
  void commit()
  {
    const uint64_t w = m_write.load(std::memory_order_relaxed);
    m_write.store((w + 1) & kMask, std::memory_order_release);
  }

  // Producer only: how many more pushes would succeed right now (at least).
  size_t write_available() const
  {
    const uint64_t w = m_write.load(std::memory_order_relaxed);
    const uint64_t r = m_read.load(std::memory_order_acquire);
    return (size_t)((r - w - 1) & kMask);
  }

  // Producer only: position the next push will publish, for callers that
  // must mark a point in the stream of items.
  uint64_t write_index() const { return m_write.load(std::memory_order_relaxed); }

  // Consumer only. The item is moved out before the slot is released.
  std::optional<T> try_pop()
  {
    const uint64_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return std::nullopt;
    std::optional<T> out(std::move(m_slots[r]));
    m_read.store((r + 1) & kMask, std::memory_order_release);
    return out;
  }

  // Consumer only: the oldest item without removing it, or null when empty.
  T* peek()
  {
    const uint64_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return nullptr;
    return &m_slots[r];
  }
  // Consumer only: releases the item returned by peek().
  void consume()
  {
    const uint64_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return;
    m_read.store((r + 1) & kMask, std::memory_order_release);
  }

  // Consumer only: position of the next item to be read.
  uint64_t read_index() const { return m_read.load(std::memory_order_relaxed); }

  // Either side; exact only when the other side is idle.
  bool empty() const
  {
    return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
  }
  size_t size() const
  {
    const uint64_t w = m_write.load(std::memory_order_acquire);
    const uint64_t r = m_read.load(std::memory_order_acquire);
    return (size_t)((w - r) & kMask);
  }

private:
  T m_slots[N]{};
  alignas(64) std::atomic<uint64_t> m_write{0};
  alignas(64) std::atomic<uint64_t> m_read{0};
  char m_pad[64 - sizeof(std::atomic<uint64_t>)] = {};
};

} // namespace larkspan
