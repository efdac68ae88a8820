/*
 * Implements a growable byte buffer and the zero-terminated string built on it. Setting, appending
 * and inserting all go through __doSet(), which works out the final length, grows the buffer,
 * moves the kept tail and writes the new text with its zero; DeleteSub() and SetLen() edit the
 * buffer directly. The string keeps the used size at text length plus one. A failed growth leaves
 * the old contents, so the string code compares GetSize() with its request before it writes into
 * new space.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/heapbuf.h"
#include "net/wdlstring.h"

char* WDL_HeapBuf::Resize(int newsize, bool resizedown)
{
  if (newsize < 0) newsize = 0;

  // An unchanged size returns early unless shrinking is allowed and the block is more than twice
  // what is needed.
  if (newsize == m_size && (!resizedown || (int64_t)newsize * 2 >= m_alloc))
    return m_size > 0 ? static_cast<char*>(m_buf) : nullptr;

  int64_t threshold = 0;
  if (resizedown && newsize < m_size)
  {
    // Small swings in size should not reallocate. With 65440 bytes allocated and granularity 4096
    // the limit is the smaller of 49056 and 32720; with 8096 allocated the first is negative, so
    // only size 0 releases the block.
    const int64_t byGranul = (int64_t)m_alloc - 4 * (int64_t)m_granul;
    const int64_t byHalf = m_alloc / 2;
    threshold = byGranul < byHalf ? byGranul : byHalf;
    if (threshold < 1) threshold = 1;
  }

  if (newsize > m_alloc || newsize < threshold)
  {
    if (newsize == 0)
    {
      free(m_buf);
      m_buf = nullptr;
      m_alloc = m_size = 0;
      return nullptr;
    }

    // 64-bit arithmetic: near 2^31 the int sums below would wrap.
    const int64_t extra = m_granul > newsize / 2 ? m_granul : newsize / 2;
    int64_t newalloc;
    if (m_granul < 4096)
    {
      newalloc = newsize + extra;
    }
    else
    {
      const int64_t cap = 4 * 1024 * 1024;
      const int64_t e = extra >= cap ? cap : (extra & ~(int64_t)4095);
      // For newsize 5000 and granularity 4096, e is 4096 and 9192 rounds down to 8192, giving
      // 8096. As e is at least 4096, the rounding cannot end below newsize.
      newalloc = ((newsize + e + 96) & ~(int64_t)4095) - 96;
    }

    // A size the int bookkeeping cannot hold is an allocation failure.
    if (newalloc > INT_MAX) return m_size > 0 ? static_cast<char*>(m_buf) : nullptr;

    if (newalloc != m_alloc)
    {
      if (newalloc <= 0)
      {
        free(m_buf);
        m_buf = nullptr;
        m_alloc = m_size = 0;
        return nullptr;
      }
      void* nb = realloc(m_buf, (size_t)newalloc);
      if (!nb)
      {
        // A failed realloc leaves m_buf intact, so a fresh block can still be tried; the old one
        // is freed only after the copy.
        nb = malloc((size_t)newalloc);
        if (!nb) return m_size > 0 ? static_cast<char*>(m_buf) : nullptr;
        const int keep = newsize < m_size ? newsize : m_size;
        if (m_buf && keep > 0) memcpy(nb, m_buf, (size_t)keep);
        free(m_buf);
      }
      m_buf = nb;
      m_alloc = (int)newalloc;
    }
  }

  m_size = newsize;
  return newsize > 0 ? static_cast<char*>(m_buf) : nullptr;
}

int WDL_String::GetLength() const
{
  return (int)strlen(Get());
}

// With a positive maxlen the source needs no zero, since memchr stops there; 0 or less means the
// whole string.
static int boundedLength(const char* str, int maxlen)
{
  if (!str) return 0;
  if (maxlen > 0)
  {
    const void* nul = memchr(str, 0, (size_t)maxlen);
    return nul ? (int)(static_cast<const char*>(nul) - str) : maxlen;
  }
  return (int)strlen(str);
}

void WDL_String::Set(const char* str, int maxlen)
{
  __doSet(0, str ? str : "", boundedLength(str, maxlen), 0);
}

void WDL_String::Append(const char* str, int maxlen)
{
  const int n = boundedLength(str, maxlen);
  if (n > 0) __doSet(GetLength(), str, n, 0);
}

void WDL_String::Insert(const char* str, int position, int maxlen)
{
  const int len = GetLength();
  if (position < 0) position = 0;
  if (position > len) position = len;
  const int n = boundedLength(str, maxlen);
  if (n > 0) __doSet(position, str, n, len - position);
}

void WDL_String::DeleteSub(int position, int len)
{
  const int cur = GetLength();
  if (position < 0 || position >= cur || len <= 0) return;
  if (len > cur - position) len = cur - position;
  char* buf = GetWritable();
  // For "abcdef", position 1 and len 2, three bytes move down to give "adef".
  memmove(buf + position, buf + position + len, (size_t)(cur - position - len));
  buf[cur - len] = 0;
  m_hb.Resize(cur - len + 1, false);
}

// Growing does not change GetLength(), which stops at the first zero: the added bytes are zero
// until the caller fills them.
void WDL_String::SetLen(int length, bool resizedown)
{
  if (length < 0) length = 0;
  const int old = GetLength();
  m_hb.Resize(length + 1, resizedown);
  if (m_hb.GetSize() != length + 1) return;
  char* buf = GetWritable();
  if (length > old) memset(buf + old, 0, (size_t)(length - old));
  buf[length] = 0;
}

void WDL_String::SetAppendFormattedArgs(bool append, int maxlen, const char* fmt, va_list args)
{
  if (!fmt) return;
  va_list probe;
  // vsnprintf uses up a va_list, so measuring needs a copy of its own.
  va_copy(probe, args);
  const int need = vsnprintf(nullptr, 0, fmt, probe);
  va_end(probe);
  if (need < 0) return;
  int n = need;
  if (maxlen > 0 && n > maxlen) n = maxlen;

  // Formatted into a temporary: the arguments may point into this string.
  char* tmp = static_cast<char*>(malloc((size_t)need + 1));
  if (!tmp) return;
  vsnprintf(tmp, (size_t)need + 1, fmt, args);
  if (append)
  {
    if (n > 0) __doSet(GetLength(), tmp, n, 0);
  }
  else
  {
    __doSet(0, tmp, n, 0);
  }
  free(tmp);
}

void WDL_String::SetFormatted(int maxlen, const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  SetAppendFormattedArgs(false, maxlen, fmt, args);
  va_end(args);
}

void WDL_String::AppendFormatted(int maxlen, const char* fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  SetAppendFormattedArgs(true, maxlen, fmt, args);
  va_end(args);
}

// trailing is how much old text, counted from position, must follow the new text; old text not
// counted is cut off. Inserting "XY" at 1 in "abcd" passes trailing 3, moves "bcd" from 1 to 3 and
// ends with length 6.
void WDL_String::__doSet(int position, const char* src, int srclen, int trailing)
{
  if (position == 0 && srclen == 0 && trailing == 0)
  {
    m_hb.Resize(1, false);
    if (m_hb.GetSize() == 1) GetWritable()[0] = 0;
    return;
  }
  if (position < 0 || srclen <= 0 || trailing < 0 || !src) return;

  const int oldsize = m_hb.GetSize();
  const int curlen = oldsize > 0 ? oldsize - 1 : 0;
  // Kept bytes must be part of the text: past its end the buffer holds only
  // stale heap bytes. A position past the end is fine (the gap is zeroed).
  if (trailing > 0 && (int64_t)position + trailing > curlen) return;

  const int64_t newlen64 = (int64_t)position + srclen + trailing;
  if (newlen64 + 1 > INT_MAX) return;
  const int newlen = (int)newlen64;

  const char* oldbuf = static_cast<const char*>(m_hb.Get());
  const bool inside = oldbuf && src >= oldbuf && src < oldbuf + m_hb.GetAllocated();
  const size_t srcoffs = inside ? (size_t)(src - oldbuf) : 0;

  // With bytes kept after the insert (or a gap zeroed before it), a source
  // inside our own buffer could be overwritten, so that case copies it first.
  char* copy = nullptr;
  if (inside && (trailing > 0 || position > curlen))
  {
    copy = static_cast<char*>(malloc((size_t)srclen));
    if (!copy) return;
    memcpy(copy, src, (size_t)srclen);
    src = copy;
  }

  if (newlen + 1 > oldsize)
  {
    m_hb.Resize(newlen + 1, false);
    if (m_hb.GetSize() != newlen + 1)
    {
      free(copy);
      return;
    }
    // Resize may have moved the block, so a source inside it is found again by its offset.
    if (inside && !copy) src = static_cast<const char*>(m_hb.Get()) + srcoffs;
  }

  char* buf = GetWritable();
  if (position > curlen) memset(buf + curlen, 0, (size_t)(position - curlen));
  if (trailing > 0) memmove(buf + position + srclen, buf + position, (size_t)trailing);
  memmove(buf + position, src, (size_t)srclen);
  buf[newlen] = 0;
  free(copy);

  if (newlen + 1 < oldsize) m_hb.Resize(newlen + 1, false);
}
