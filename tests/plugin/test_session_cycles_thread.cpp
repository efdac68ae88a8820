// 100 connect/disconnect cycles with a musician in the room and audio
// running: every cycle is reported, and nothing grows (heap, descriptors).
// Under ASan the leak check at exit covers what a cycle might lose.
#include <dirent.h>
#include <malloc.h>

#include "plugin_test_util.h"
#include "support/ninjam_server.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// ASan replaces malloc, so glibc's own statistics would not follow the heap there; its allocator
// counter is read instead.
#define SORVANE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SORVANE_TEST_ASAN 1
#endif
#ifdef SORVANE_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace
{
using namespace sorvane_test;
using namespace larkspan;

// Connects and disconnects one plugin harness a hundred times against one server, then compares
// heap and descriptor use with a baseline from the same run. The two measuring helpers give totals
// for the whole process, so the harness and server count too and only the difference means
// anything. Each cycle waits for its teardown before the next begins.
size_t HeapInUse()
{
#ifdef SORVANE_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int OpenDescriptors()
{
  // The count includes the dot entries and the descriptor opendir itself uses; both measurements
  // carry the same extras, so they cancel out.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd"))
  {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST(SessionCyclesThreadTest, HundredConnectDisconnectCyclesLeaveNothingBehind)
{
  NinjamServerOptions o;
  o.auth = NinjamAuth::AcceptAll;
  o.bpm = 240;
  o.bpi = 2;
  NinjamServer srv(o);
  PluginHarness h;
  h.host().start();

  size_t heapAfterWarmUp = 0;
  int fdsAfterWarmUp = 0;
  for (int cycle = 0; cycle < 100; cycle++)
  {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Taken before the push, so the status 0 of an earlier cycle cannot satisfy the wait.
    const size_t from = h.events().eventCount();
    ASSERT_TRUE(h.push(ConnectCommand{srv.address(), "bob", ""}));
    ASSERT_TRUE(h.events().waitFor<StatusChangedEvent>([](const StatusChangedEvent& e) { return e.status == 0; },
                                                       from, 10000));
    const int id = srv.WaitForClient(cycle + 1);
    srv.SendUserInfo(id, {{true, 0, 0, 0, 0, "alice@1.2.3.x", "guitar"}});
    ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 1; }, 10000));
    ASSERT_TRUE(h.push(DisconnectCommand{}));
    ASSERT_TRUE(srv.WaitForDisconnect(id, 10000));
    ASSERT_TRUE(WaitUntil([&] { return h.status() == -3 && h.p().cachedUserCount.load() == 0; }, 10000));
    // Cycles count from 0, so the baseline follows 20 complete cycles. The 256 KiB allowance over
    // the other 80 is about 3.2 KiB each.
    if (cycle == 19)
    {
      heapAfterWarmUp = HeapInUse();
      fdsAfterWarmUp = OpenDescriptors();
    }
  }
  h.locked([&] {
    EXPECT_EQ(h.engine().m_remote_user_list.GetSize(), 0);
    EXPECT_EQ(h.engine().m_download_list.GetSize(), 0);
    EXPECT_TRUE(h.engine().m_remoteuser_deferred_overflow.empty());
    EXPECT_TRUE(h.engine().m_locchan_deferred_overflow.empty());
    return 0;
  });
  EXPECT_LE(OpenDescriptors(), fdsAfterWarmUp) << "sockets left open";
  // 80 more cycles: a loss of even a few KiB each would show.
  EXPECT_LT(HeapInUse(), heapAfterWarmUp + 256 * 1024) << "heap grows with every cycle";
}

} // namespace
