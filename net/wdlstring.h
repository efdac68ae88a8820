#pragma once

// NUL-terminated strings kept in a WDL_HeapBuf (granularity 128 by default).
// The used size counts the terminating NUL; an untouched string has used
// size 0 and reads as "". Edits never throw: when the buffer cannot grow the
// string is left unchanged. Not thread-safe.
//
// WDL_FastString is the same string with its length taken from the used
// size instead of strlen; the JSON reader assembles its strings in one.

#include <cstdarg>

#include "net/heapbuf.h"

class WDL_String
{
public:
  explicit WDL_String(int granul = 128) : m_hb(granul) {}
  WDL_String(const char* initial, int maxlen = 0) : m_hb(128) { Set(initial, maxlen); }
  WDL_String(const WDL_String& other) : m_hb(other.m_hb.GetGranul()) { Set(other.Get()); }
  WDL_String& operator=(const WDL_String& other)
  {
    if (this != &other) Set(other.Get());
    return *this;
  }
  WDL_String& operator=(const char* s)
  {
    Set(s);
    return *this;
  }

  // Never null: "" when nothing is stored.
  const char* Get() const
  {
    const char* p = static_cast<const char*>(m_hb.Get());
    return p ? p : "";
  }
  // Writable text; null while nothing is stored (Get() gives "" then).
  char* GetWritable() { return static_cast<char*>(m_hb.Get()); }
  int GetLength() const;

  // null gives ""; maxlen > 0 copies at most maxlen bytes, stopping at an
  // earlier NUL; maxlen <= 0 copies the whole string.
  void Set(const char* str, int maxlen = 0);
  void Append(const char* str, int maxlen = 0);
  // Inserts at position (clamped to 0..length).
  void Insert(const char* str, int position, int maxlen = 0);
  // Removes len characters from position on.
  void DeleteSub(int position, int len);
  // Sets the used length: a shorter length cuts the text, a longer one pads
  // with zero bytes (for callers that then write into GetWritable()).
  void SetLen(int length, bool resizedown = false);

  // printf-style; the formatted text is cut to maxlen bytes.
  void SetFormatted(int maxlen, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
  void AppendFormatted(int maxlen, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
  void SetAppendFormattedArgs(bool append, int maxlen, const char* fmt, va_list args);

  // Editing primitive: writes srclen bytes of src at position, keeping
  // `trailing` bytes that were at position after them, and terminates the
  // text there. All three 0 makes the string "". src may point into this
  // string. A position past the end leaves zero bytes between the old text
  // and the new bytes; kept bytes past the end are refused.
  void __doSet(int position, const char* src, int srclen, int trailing);

  const WDL_HeapBuf& GetHeapBuf() const { return m_hb; }

protected:
  WDL_HeapBuf m_hb;
};

class WDL_FastString : public WDL_String
{
public:
  explicit WDL_FastString(int granul = 128) : WDL_String(granul) {}
  WDL_FastString(const char* initial, int maxlen = 0) : WDL_String(initial, maxlen) {}
  WDL_FastString(const WDL_FastString& other) : WDL_String(other) {}
  WDL_FastString& operator=(const WDL_FastString& other)
  {
    WDL_String::operator=(other);
    return *this;
  }
  WDL_FastString& operator=(const char* s)
  {
    Set(s);
    return *this;
  }

  int GetLength() const
  {
    const int n = m_hb.GetSize();
    return n > 0 ? n - 1 : 0;
  }
};
