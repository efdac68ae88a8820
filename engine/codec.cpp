#include "engine/codec.h"

#include <climits>
#include <cstring>

namespace
{
std::atomic<unsigned long long> s_bad_streams{0};
}

unsigned long long NJ_GetBadStreamCount() { return s_bad_streams.load(std::memory_order_relaxed); }
void NJ_CountBadStream() { s_bad_streams.fetch_add(1, std::memory_order_relaxed); }

void NJEncoderOutput::Advance(int bytes)
{
  int p = m_outpos + bytes;
  const int sz = m_out.GetSize();
  if (p < 0) p = 0;
  if (p > sz) p = sz;
  m_outpos = p;
}

void NJEncoderOutput::Compact()
{
  const int sz = m_out.GetSize();
  if (m_outpos <= 0) return;
  if (m_outpos >= sz)
  {
    DiscardOutput();
    return;
  }
  if (m_outpos > sz / 2)
  {
    char* p = (char*)m_out.Get();
    memmove(p, p + m_outpos, (size_t)(sz - m_outpos));
    m_out.Resize(sz - m_outpos, false);
    m_outpos = 0;
  }
}

void NJEncoderOutput::AppendOutput(const void* data, int len)
{
  if (len <= 0 || !data) return;
  if (m_outpos >= m_out.GetSize()) DiscardOutput();
  const int old = m_out.GetSize();
  if (len > INT_MAX - old) return;
  m_out.Resize(old + len, false);
  if (m_out.GetSize() != old + len) return; // out of memory: this piece is lost
  memcpy((char*)m_out.Get() + old, data, (size_t)len);
}

void NJSampleBuffer::Reserve(int bytes)
{
  if (bytes <= m_buf.GetAllocated()) return;
  const int keep = m_buf.GetSize();
  if (bytes < keep) return;
  m_buf.Resize(bytes, false);
  m_buf.Resize(keep, false);
}

void NJSampleBuffer::Skip(int values)
{
  if (values <= 0) return; // what was read stays read
  const int sz = m_buf.GetSize();
  long long p = (long long)m_pos + (long long)values * (long long)sizeof(float);
  if (p > sz) p = sz;
  m_pos = (int)p;
  if (m_pos >= sz) Clear();
  // What is left moves to the front only when more comes (Append): by then
  // it is usually a few frames, not half a decoded frame on every block.
}

float* NJSampleBuffer::Append(int values)
{
  if (values <= 0) return nullptr;
  if (m_pos >= m_buf.GetSize()) Clear();
  if (m_pos > 0 && m_pos >= m_buf.GetSize() - m_pos)
  {
    // No more to move than was read: each value moves at most once per
    // buffer's worth read, and the buffer never outgrows twice its contents.
    const int sz = m_buf.GetSize();
    char* b = (char*)m_buf.Get();
    memmove(b, b + m_pos, (size_t)(sz - m_pos));
    m_buf.Resize(sz - m_pos, false);
    m_pos = 0;
  }
  const int old = m_buf.GetSize();
  const long long want = (long long)old + (long long)values * (long long)sizeof(float);
  if (want > INT_MAX / 2) return nullptr;
  m_buf.Resize((int)want, false);
  if (m_buf.GetSize() != (int)want) return nullptr;
  return (float*)((char*)m_buf.Get() + old);
}
