/*
 * Hands sample blocks and markers from a producer to a consumer in order, under one mutex.
 * AddBlock fills buffers from the spare lists and appends a block and attribute pair; GetBlock
 * removes the pair, recycles the attributes and leaves the block to the caller, who returns it
 * through DisposeBlock.
 */
#include "engine/buffer_queue.h"

#include <cstring>

WDL_HeapBuf* const BufferQueue::kEndMarker = nullptr;
// An address used just for comparison. Check IsMarker before reading or deleting a block.
WDL_HeapBuf* const BufferQueue::kStopMarker = reinterpret_cast<WDL_HeapBuf*>(-1);

namespace
{
constexpr int kAttrBytes = 16; // channel count (i32) at 0, start position (f64) at 8

void deleteHeapBuf(void* p)
{
  delete static_cast<WDL_HeapBuf*>(p);
}

WDL_HeapBuf* takeSpare(WDL_PtrList<WDL_HeapBuf>& spares)
{
  const int n = spares.GetSize();
  if (n <= 0) return new WDL_HeapBuf(4096);
  // Taking from the end avoids shifting the list.
  WDL_HeapBuf* b = spares.Get(n - 1);
  spares.Delete(n - 1);
  return b;
}

void giveSpare(WDL_PtrList<WDL_HeapBuf>& spares, WDL_HeapBuf* b)
{
  // If the list cannot grow, the buffer is deleted instead of leaking.
  if (!spares.Add(b)) delete b;
}
} // namespace

BufferQueue::BufferQueue() = default;

BufferQueue::~BufferQueue()
{
  FreeAllLocked();
}

void BufferQueue::AddBlock(int channels, double start, const float* left, int frames,
                           const float* right)
{
  WDL_MutexLock lock(&m_mutex);

  WDL_HeapBuf* block;
  if (frames > 0)
  {
    if (m_queue.GetSize() / 2 > kMaxEntries) return;
    if (!left) return;
    block = takeSpare(m_spare_blocks);
    // Stereo is stored as all left samples, then all right: 512 frames make 1024 floats, with
    // right starting at index 512.
    const int total = right ? frames * 2 : frames;
    float* p = reinterpret_cast<float*>(block->Resize(total * (int)sizeof(float), false));
    if (block->GetSize() != total * (int)sizeof(float))
    {
      giveSpare(m_spare_blocks, block);
      return;
    }
    memcpy(p, left, (size_t)frames * sizeof(float));
    if (right) memcpy(p + frames, right, (size_t)frames * sizeof(float));
  }
  else
  {
    block = frames == 0 ? kEndMarker : kStopMarker;
  }

  WDL_HeapBuf* attr = takeSpare(m_spare_attrs);
  unsigned char* a = reinterpret_cast<unsigned char*>(attr->Resize(kAttrBytes, false));
  if (attr->GetSize() == kAttrBytes)
  {
    memset(a, 0, kAttrBytes);
    memcpy(a, &channels, sizeof(int));
    memcpy(a + 8, &start, sizeof(double));
  }
  else
  {
    // The entry is still queued without attributes; GetBlock then reports 0 channels and start 0.
    delete attr;
    attr = nullptr;
  }

  // Add() reports failure as null, which is also what an end marker is, so
  // check the count instead.
  const int before = m_queue.GetSize();
  m_queue.Add(block);
  m_queue.Add(attr);
  if (m_queue.GetSize() != before + 2)
  {
    while (m_queue.GetSize() > before) m_queue.Delete(m_queue.GetSize() - 1);
    if (!IsMarker(block)) giveSpare(m_spare_blocks, block);
    if (attr) giveSpare(m_spare_attrs, attr);
  }
}

int BufferQueue::GetBlock(WDL_HeapBuf** block, int* channels, double* start)
{
  WDL_MutexLock lock(&m_mutex);
  if (m_queue.GetSize() < 2) return 1;

  WDL_HeapBuf* b = m_queue.Get(0);
  WDL_HeapBuf* attr = m_queue.Get(1);
  // Index 1 goes first, because deleting index 0 would shift it.
  m_queue.Delete(1);
  m_queue.Delete(0);

  int ch = 0;
  double st = 0.0;
  if (attr && attr->GetSize() == kAttrBytes)
  {
    const unsigned char* a = static_cast<const unsigned char*>(attr->Get());
    memcpy(&ch, a, sizeof(int));
    memcpy(&st, a + 8, sizeof(double));
  }
  if (attr) giveSpare(m_spare_attrs, attr);

  // An end marker is also null, so callers must tell an empty queue by the return value, not by
  // *block.
  if (block)
    *block = b;
  else
    DisposeBlock(b);
  if (channels) *channels = ch;
  if (start) *start = st;
  return 0;
}

void BufferQueue::DisposeBlock(WDL_HeapBuf* block)
{
  if (IsMarker(block)) return;
  // GetBlock can arrive here already holding the mutex, so it has to be re-entrant.
  WDL_MutexLock lock(&m_mutex);
  giveSpare(m_spare_blocks, block);
}

void BufferQueue::Clear()
{
  WDL_MutexLock lock(&m_mutex);
  FreeAllLocked();
}

int BufferQueue::GetQueuedCount()
{
  WDL_MutexLock lock(&m_mutex);
  return m_queue.GetSize() / 2;
}

// Clear calls this with the mutex held; the destructor relies on nobody else using the queue.
void BufferQueue::FreeAllLocked()
{
  for (int i = 0; i < m_queue.GetSize(); i++)
  {
    WDL_HeapBuf* b = m_queue.Get(i);
    if (!IsMarker(b)) delete b;
  }
  m_queue.Empty();
  m_spare_blocks.Empty(true, deleteHeapBuf);
  m_spare_attrs.Empty(true, deleteHeapBuf);
}
