#pragma once

// Growable byte buffer. Growth is generous (at least half the size again) so
// steadily growing payloads and sample buffers reallocate rarely; large
// allocations end 96 bytes below a 4 KiB boundary to suit the allocator.
// Never throws: on allocation failure Resize keeps the old contents and the
// old used size, so callers compare GetSize() with what they asked for.
// Not thread-safe.

#include <cstdlib>
#include <cstring>

class WDL_HeapBuf
{
public:
  explicit WDL_HeapBuf(int granul = 4096) : m_granul(granul > 0 ? granul : 4096) {}
  ~WDL_HeapBuf() { free(m_buf); }

  WDL_HeapBuf(const WDL_HeapBuf& other) : m_granul(other.m_granul) { CopyFrom(&other); }
  WDL_HeapBuf& operator=(const WDL_HeapBuf& other)
  {
    if (this != &other) CopyFrom(&other);
    return *this;
  }
  WDL_HeapBuf(WDL_HeapBuf&& other) noexcept
    : m_buf(other.m_buf), m_alloc(other.m_alloc), m_size(other.m_size), m_granul(other.m_granul)
  {
    other.m_buf = nullptr;
    other.m_alloc = other.m_size = 0;
  }
  WDL_HeapBuf& operator=(WDL_HeapBuf&& other) noexcept
  {
    if (this != &other)
    {
      free(m_buf);
      m_buf = other.m_buf;
      m_alloc = other.m_alloc;
      m_size = other.m_size;
      m_granul = other.m_granul;
      other.m_buf = nullptr;
      other.m_alloc = other.m_size = 0;
    }
    return *this;
  }

  void* Get() const { return m_size > 0 ? m_buf : nullptr; }
  int GetSize() const { return m_size; }
  int GetAllocated() const { return m_alloc; }
  int GetGranul() const { return m_granul; }
  void SetGranul(int granul) { m_granul = granul > 0 ? granul : 4096; }

  // Sets the used size; returns the data (null for size 0). See above for failure.
  char* Resize(int newsize, bool resizedown = true);

  // Makes this a copy of src's used bytes; returns false (and keeps the old
  // contents) when the storage cannot grow.
  bool CopyFrom(const WDL_HeapBuf* src, bool resizedown = true)
  {
    if (src == this) return true;
    const int n = src ? src->m_size : 0;
    Resize(n, resizedown);
    if (m_size != n) return false;
    if (n > 0) memcpy(m_buf, src->m_buf, (size_t)n);
    return true;
  }

private:
  void* m_buf = nullptr;
  int m_alloc = 0;
  int m_size = 0;
  int m_granul;
};
