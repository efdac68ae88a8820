#pragma once

// Recursive mutex and scoped lock. The engine's mutexes are all recursive so
// that locked helpers can call each other.

#include <mutex>

class WDL_Mutex
{
public:
  WDL_Mutex() = default;
  WDL_Mutex(const WDL_Mutex&) = delete;
  WDL_Mutex& operator=(const WDL_Mutex&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  bool TryEnter() { return m_mutex.try_lock(); }

  // BasicLockable / Lockable, for std::lock_guard and std::unique_lock.
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

private:
  std::recursive_mutex m_mutex;
};

// Holds the given mutex for the lifetime of the object; null holds nothing.
class WDL_MutexLock
{
public:
  explicit WDL_MutexLock(WDL_Mutex* m) : m_mutex(m)
  {
    if (m_mutex) m_mutex->Enter();
  }
  ~WDL_MutexLock()
  {
    if (m_mutex) m_mutex->Leave();
  }
  WDL_MutexLock(const WDL_MutexLock&) = delete;
  WDL_MutexLock& operator=(const WDL_MutexLock&) = delete;

private:
  WDL_Mutex* m_mutex;
};
