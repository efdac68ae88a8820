#pragma once

// Queue of local audio blocks on their way to the encoder (one per local
// channel, one for the master recorder). Blocks and their attribute buffers
// are recycled through free lists so a steady stream stops allocating after
// the first interval. Every operation takes the queue's own mutex.

#include "net/heapbuf.h"
#include "net/mutex.h"
#include "net/ptrlist.h"

class BufferQueue
{
public:
  // Markers that stand in the queue in place of a sample block.
  static WDL_HeapBuf* const kEndMarker;  // null: end of the interval
  static WDL_HeapBuf* const kStopMarker; // the channel stopped sending

  // Sample blocks waiting beyond this many entries are dropped (markers are not).
  static constexpr int kMaxEntries = 512;

  BufferQueue();
  ~BufferQueue();
  BufferQueue(const BufferQueue&) = delete;
  BufferQueue& operator=(const BufferQueue&) = delete;

  // frames > 0 queues a copy of the samples (right may be null); 0 queues an
  // end marker, -1 a stop marker.
  void AddBlock(int channels, double start, const float* left, int frames, const float* right);

  // 0 when an entry was taken (*block may be a marker), 1 when empty.
  int GetBlock(WDL_HeapBuf** block, int* channels, double* start);

  // Hands a sample block back to the free list; markers are ignored.
  void DisposeBlock(WDL_HeapBuf* block);

  // Frees every queued and spare buffer.
  void Clear();

  int GetQueuedCount();

  static bool IsMarker(const WDL_HeapBuf* block) { return block == kEndMarker || block == kStopMarker; }

private:
  void FreeAllLocked();

  WDL_Mutex m_mutex;
  // Queued entries as pairs: block (or marker) then its attribute buffer.
  WDL_PtrList<WDL_HeapBuf> m_queue;
  WDL_PtrList<WDL_HeapBuf> m_spare_blocks;
  WDL_PtrList<WDL_HeapBuf> m_spare_attrs;
};
