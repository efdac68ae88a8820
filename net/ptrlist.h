#pragma once

// List of pointers kept in a WDL_HeapBuf (granularity 4096 by default).
// The list never owns its items: destruction only frees the pointer storage;
// owners call Empty(true, ...) or delete the items themselves.
// Not thread-safe.

#include "net/heapbuf.h"

template <class T>
class WDL_PtrList
{
public:
  explicit WDL_PtrList(int granul = 4096) : m_hb(granul) {}
  ~WDL_PtrList() = default;
  WDL_PtrList(const WDL_PtrList&) = delete;
  WDL_PtrList& operator=(const WDL_PtrList&) = delete;

  T** GetList() const { return static_cast<T**>(m_hb.Get()); }
  int GetSize() const { return m_hb.GetSize() / (int)sizeof(T*); }

  // null for an index out of range.
  T* Get(int index) const
  {
    T** list = GetList();
    return (list && index >= 0 && index < GetSize()) ? list[index] : nullptr;
  }
  T* operator[](int index) const { return Get(index); }

  // Index of the first entry equal to item, or -1.
  int Find(const T* item) const
  {
    T** list = GetList();
    const int n = GetSize();
    for (int i = 0; i < n; i++)
      if (list[i] == item) return i;
    return -1;
  }

  // Appends; returns item, or null when the storage cannot grow (nothing added).
  T* Add(T* item)
  {
    const int n = GetSize();
    if (!Grow(n + 1)) return nullptr;
    GetList()[n] = item;
    return item;
  }

  // Inserts before index (clamped to 0..count); returns item, or null when the
  // storage cannot grow (nothing inserted).
  T* Insert(int index, T* item)
  {
    const int n = GetSize();
    if (index < 0) index = 0;
    if (index > n) index = n;
    if (!Grow(n + 1)) return nullptr;
    T** list = GetList();
    if (index < n) memmove(list + index + 1, list + index, (size_t)(n - index) * sizeof(T*));
    list[index] = item;
    return item;
  }

  // Replaces the entry at index (in range only); the old item is not deleted.
  void Set(int index, T* item)
  {
    if (index >= 0 && index < GetSize()) GetList()[index] = item;
  }

  // Removes the entry and shifts the later ones down. The item is deleted only
  // when asked (with delfunc, or with delete when delfunc is null). An index
  // outside 0..count-1 does nothing.
  void Delete(int index, bool wantDelete = false, void (*delfunc)(void*) = nullptr)
  {
    const int n = GetSize();
    if (index < 0 || index >= n) return;
    T** list = GetList();
    T* item = list[index];
    if (index < n - 1) memmove(list + index, list + index + 1, (size_t)(n - 1 - index) * sizeof(T*));
    m_hb.Resize((n - 1) * (int)sizeof(T*), false);
    if (wantDelete && item) Dispose(item, delfunc);
  }

  // Removes the first entry equal to item; true when one was found.
  bool DeletePtr(const T* item, bool wantDelete = false, void (*delfunc)(void*) = nullptr)
  {
    const int i = Find(item);
    if (i < 0) return false;
    Delete(i, wantDelete, delfunc);
    return true;
  }

  // Removes every entry, from the last to the first; with wantDelete each
  // non-null item goes to delfunc or, without one, to delete. Keeps the storage.
  void Empty(bool wantDelete = false, void (*delfunc)(void*) = nullptr)
  {
    if (wantDelete)
    {
      // Shrink as we go so a delfunc that looks at the list never sees a
      // freed item.
      for (int i = GetSize() - 1; i >= 0; i--)
      {
        T* item = GetList()[i];
        m_hb.Resize(i * (int)sizeof(T*), false);
        if (item) Dispose(item, delfunc);
      }
    }
    m_hb.Resize(0, false);
  }

private:
  bool Grow(int count)
  {
    if (count <= 0 || (long long)count * (long long)sizeof(T*) > 0x7fffffffLL) return false;
    const int want = count * (int)sizeof(T*);
    m_hb.Resize(want, false);
    return m_hb.GetSize() == want;
  }
  static void Dispose(T* item, void (*delfunc)(void*))
  {
    if (delfunc)
      delfunc(item);
    else
      delete item;
  }

  WDL_HeapBuf m_hb;
};
