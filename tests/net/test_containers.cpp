/*
 * Checks the containers and lock used by the network code: a growing heap buffer, strings built on
 * it, a pointer list and a recursive mutex. The buffer tests fix the exact allocation sizes, and
 * the string tests read the same figures through GetHeapBuf() to see when text is stored, grown or
 * refused. The list tests cover order, index handling and who deletes the items. The mutex tests
 * use other threads, because a thread that already holds the lock may enter it again.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/heapbuf.h"
#include "net/mutex.h"
#include "net/ptrlist.h"
#include "net/wdlstring.h"

namespace {

// ---------------------------------------------------------------- WDL_HeapBuf

struct GrowthCase
{
  int granul;
  int size;
  int expectedAlloc;
};

class HeapBufGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(HeapBufGrowthTest, AllocatesByTheGrowthRule)
{
  const GrowthCase& c = GetParam();
  WDL_HeapBuf hb(c.granul);
  void* p = hb.Resize(c.size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hb.GetSize(), c.size);
  EXPECT_EQ(hb.GetAllocated(), c.expectedAlloc);
  memset(p, 0x5a, (size_t)c.size);  // the whole used size is writable
}

// With a granularity of 4096 the total is rounded down: 1 + 4096 + 96 = 4193 goes down to 4096,
// and less 96 that is 4000. With 128 there is neither rounding nor the 96: 11 + 128 = 139.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HeapBufGrowthTest,
    ::testing::Values(
        // extra 50000, e 49152: 100000+49152+96 = 149248 -> 147456 - 96
        GrowthCase{4096, 100000, 147360},
        // extra is at least the granularity
        GrowthCase{4096, 1, 4000},
        // extra capped at 4 MiB: 10000000+4194304+96 -> 14192640 - 96
        GrowthCase{4096, 10000000, 14192544},
        // small granularity: newsize + max(granul, newsize/2)
        GrowthCase{128, 11, 139},
        GrowthCase{128, 1000, 1500}));

// Callers write bytes through the result without a cast.
static_assert(std::is_same<decltype(std::declval<WDL_HeapBuf&>().Resize(1)), char*>::value,
              "Resize returns the data as char*");

TEST(HeapBufTest, GrowingKeepsContentsAndAllocationOnlyGrowsWhenNeeded)
{
  WDL_HeapBuf hb(4096);
  char* p = hb.Resize(100);
  for (int i = 0; i < 100; i++) p[i] = (char)i;
  // For 100 bytes this is 4000, so the next call uses the storage to its last byte.
  const int alloc = hb.GetAllocated();
  hb.Resize(alloc);  // fits: no reallocation
  EXPECT_EQ(hb.GetAllocated(), alloc);
  // The pointer is taken again, since growing may move the data and leave the old one dangling.
  p = static_cast<char*>(hb.Resize(100000));
  ASSERT_EQ(hb.GetSize(), 100000);
  for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], (char)i);
}

TEST(HeapBufTest, ShrinksOnlyBelowThresholdWhenAskedTo)
{
  WDL_HeapBuf hb(4096);
  hb.Resize(100000);
  ASSERT_EQ(hb.GetAllocated(), 147360);

  // Passing false keeps the storage whatever the size, so growing again to 100000 needs no new
  // allocation.
  hb.Resize(50000, false);  // no resizedown: allocation stays
  EXPECT_EQ(hb.GetAllocated(), 147360);

  hb.Resize(100000);
  hb.Resize(90000, true);  // above min(147360-16384, 73680): allocation stays
  EXPECT_EQ(hb.GetAllocated(), 147360);

  char* p = static_cast<char*>(hb.Resize(100000));
  memset(p, 7, 100000);
  // The limit is the smaller of 147360 - 16384 = 130976 and 147360 / 2 = 73680. Below it the
  // growth rule starts afresh: 50000 + 24576 + 96 = 74672, rounded down to 73728, less 96 gives
  // 73632.
  p = static_cast<char*>(hb.Resize(50000, true));  // below 73680: reallocated
  EXPECT_EQ(hb.GetAllocated(), 73632);
  EXPECT_EQ(hb.GetSize(), 50000);
  // The last byte in use must survive the move to the smaller block.
  EXPECT_EQ(p[49999], 7);
}

TEST(HeapBufTest, ZeroAndNegativeSizes)
{
  WDL_HeapBuf hb(4096);
  hb.Resize(1000);
  // A null result here means size 0, not a failure: the storage is still held, and Get() returns
  // null as well.
  EXPECT_EQ(hb.Resize(0, false), nullptr);  // keeps the storage
  EXPECT_EQ(hb.GetSize(), 0);
  EXPECT_GT(hb.GetAllocated(), 0);
  EXPECT_EQ(hb.Get(), nullptr);

  hb.Resize(1000);
  EXPECT_EQ(hb.Resize(-5), nullptr);  // negative counts as 0; resizedown frees
  EXPECT_EQ(hb.GetSize(), 0);
  EXPECT_EQ(hb.GetAllocated(), 0);
}

TEST(HeapBufTest, SizesNear2GiBAreRefusedAndKeepTheOldContents)
{
  struct Case
  {
    int granul;
    int size;
  };
  // In the last case 0x60000000 + 0x30000000 is 0x90000000, more than an int can hold, although
  // the requested size itself fits.
  const Case cases[] = {
      {4096, INT_MAX},
      {4096, INT_MAX - 4096},
      {4096, INT_MAX - 4 * 1024 * 1024 + 4096},  // rounds up past 2^31 - 1
      {128, INT_MAX},
      {128, 0x60000000},  // size + size/2 passes 2^31
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "granul " << c.granul << " size " << c.size);
    WDL_HeapBuf hb(c.granul);
    char* p = static_cast<char*>(hb.Resize(10));
    memcpy(p, "0123456789", 10);
    const int alloc = hb.GetAllocated();

    void* r = hb.Resize(c.size);
    // A refused size returns the old pointer, not null. A caller that needs to know whether the
    // resize worked has to compare GetSize() with what it asked for.
    EXPECT_EQ(r, p);
    EXPECT_EQ(hb.GetSize(), 10);
    EXPECT_EQ(hb.GetAllocated(), alloc);
    EXPECT_EQ(memcmp(hb.Get(), "0123456789", 10), 0);
  }
}

TEST(HeapBufTest, CopiesAreDeep)
{
  WDL_HeapBuf a(4096);
  memcpy(a.Resize(4), "abcd", 4);
  WDL_HeapBuf b(a);
  WDL_HeapBuf c;
  c = a;
  // Changing the source after both kinds of copy would show through if they shared its storage.
  static_cast<char*>(a.Get())[0] = 'z';
  EXPECT_EQ(memcmp(b.Get(), "abcd", 4), 0);
  EXPECT_EQ(memcmp(c.Get(), "abcd", 4), 0);
  WDL_HeapBuf d(std::move(b));
  // A moved-from buffer is left empty, so it no longer refers to the storage that went to d.
  EXPECT_EQ(b.GetSize(), 0);
  EXPECT_EQ(memcmp(d.Get(), "abcd", 4), 0);
}

// ----------------------------------------------------------------- WDL_String

TEST(WdlStringTest, UntouchedStringReadsEmpty)
{
  WDL_String s;
  EXPECT_STREQ(s.Get(), "");
  EXPECT_EQ(s.GetLength(), 0);
  // An untouched string has no bytes in use, not even a terminator, yet Get() returns a readable
  // empty text.
  EXPECT_EQ(s.GetHeapBuf().GetSize(), 0);
  WDL_FastString f;
  EXPECT_STREQ(f.Get(), "");
  EXPECT_EQ(f.GetLength(), 0);
}

TEST(WdlStringTest, TenCharactersAllocateLengthPlusNulPlusGranularity)
{
  WDL_String s(128);
  s.Set("0123456789");
  // Eleven bytes with the terminator; half of that is less than the granularity, so 11 + 128 =
  // 139.
  EXPECT_EQ(s.GetHeapBuf().GetAllocated(), 139);
  EXPECT_EQ(s.GetHeapBuf().GetSize(), 11);
}

struct SetCase
{
  const char* name;
  const char* str;
  // Limits the characters copied; 0 or less means the whole text up to its terminator.
  int maxlen;
  const char* expected;
};

class WdlStringSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(WdlStringSetTest, CopiesUpToMaxlenOrNul)
{
  const SetCase& c = GetParam();
  WDL_String s;
  // The old text is longer than the new ones, so leftovers from it would be noticed.
  s.Set("previous text");
  s.Set(c.str, c.maxlen);
  EXPECT_STREQ(s.Get(), c.expected);
  EXPECT_EQ(s.GetLength(), (int)strlen(c.expected));
  // One more than the length: the used size includes the terminator.
  EXPECT_EQ(s.GetHeapBuf().GetSize(), (int)strlen(c.expected) + 1);

  WDL_FastString f;
  f.Set("previous text");
  f.Set(c.str, c.maxlen);
  EXPECT_STREQ(f.Get(), c.expected);
  EXPECT_EQ(f.GetLength(), (int)strlen(c.expected));
}

// The function at the end names each run after its case. Google Test needs these names to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WdlStringSetTest,
    ::testing::Values(SetCase{"Maxlen", "abcdef", 3, "abc"},
                      SetCase{"NulBeforeMaxlen", "ab\0cd", 5, "ab"},
                      SetCase{"MaxlenBeyondEnd", "abc", 10, "abc"},
                      SetCase{"ZeroMaxlenIsWhole", "abcdef", 0, "abcdef"},
                      SetCase{"NegativeMaxlenIsWhole", "abcdef", -1, "abcdef"},
                      SetCase{"Null", nullptr, 0, ""},
                      SetCase{"Empty", "", 0, ""}),
    [](const testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

TEST(WdlStringTest, ShrinkingKeepsAllocation)
{
  WDL_String s;
  s.Set(std::string(300, 'x').c_str());
  // Taken while the long text is stored; the short one must reuse that storage.
  const int alloc = s.GetHeapBuf().GetAllocated();
  s.Set("abc");
  EXPECT_STREQ(s.Get(), "abc");
  EXPECT_EQ(s.GetHeapBuf().GetSize(), 4);
  EXPECT_EQ(s.GetHeapBuf().GetAllocated(), alloc);
}

TEST(WdlStringTest, EditingOperations)
{
  WDL_String s("hello");
  s.Append(" world");
  EXPECT_STREQ(s.Get(), "hello world");
  s.Append("!!!", 1);
  EXPECT_STREQ(s.Get(), "hello world!");
  s.Append("");
  s.Append(nullptr);
  EXPECT_STREQ(s.Get(), "hello world!");
  s.Insert(",", 5);
  EXPECT_STREQ(s.Get(), "hello, world!");
  s.Insert(">", -3);  // clamped to the start
  s.Insert("<", 1000);  // clamped to the end
  EXPECT_STREQ(s.Get(), ">hello, world!<");
  // Positions refer to the text as the previous call left it: removing ">" gives "hello, world!<",
  // removing 2 at 5 gives "helloworld!<", and the cut from 10 on leaves "helloworld".
  s.DeleteSub(0, 1);
  s.DeleteSub(5, 2);
  s.DeleteSub(10, 100);  // cut at the end
  EXPECT_STREQ(s.Get(), "helloworld");
  // A position outside the text is ignored, not clamped as it is in Insert().
  s.DeleteSub(99, 1);
  s.DeleteSub(-1, 1);
  EXPECT_STREQ(s.Get(), "helloworld");
  s.SetLen(4);
  EXPECT_STREQ(s.Get(), "hell");
  s.SetLen(6);  // pads with zero bytes
  // Six bytes and the terminator are in use, although reading as text stops at the first padding
  // byte.
  EXPECT_EQ(s.GetHeapBuf().GetSize(), 7);
  EXPECT_STREQ(s.Get(), "hell");
}

TEST(WdlStringTest, FormattedSetAndAppendHonourMaxlen)
{
  WDL_String s;
  s.SetFormatted(100, "%d-%s", 42, "x");
  EXPECT_STREQ(s.Get(), "42-x");
  // The limit applies to what is added, not to the total: three characters join the four already
  // there.
  s.AppendFormatted(3, "%s", "abcdef");
  EXPECT_STREQ(s.Get(), "42-xabc");
  s.SetFormatted(2, "%s", "abcdef");
  EXPECT_STREQ(s.Get(), "ab");
  // The arguments point into the buffer being replaced, so the result must be formatted before
  // that buffer is overwritten or moved.
  s.SetFormatted(100, "%s%s", s.Get(), s.Get());  // arguments from the string itself
  EXPECT_STREQ(s.Get(), "abab");
}

TEST(WdlStringTest, SourceInsideOwnBufferSurvivesGrowth)
{
  WDL_String s;
  s.Set("0123456789");
  // Each call doubles the text, so eight give 10 * 256 characters. The source lies in the buffer
  // that has to grow, and its old address may no longer be valid after the move.
  for (int i = 0; i < 8; i++) s.Append(s.Get());  // forces several reallocations
  EXPECT_EQ(s.GetLength(), 10 * 256);
  std::string expect;
  for (int i = 0; i < 256; i++) expect += "0123456789";
  EXPECT_EQ(std::string(s.Get()), expect);

  WDL_String t("abcdef");
  // The source "def" is itself shifted to make room at position 1. The result must still be "a" +
  // "def" + "bcdef".
  t.Insert(t.Get() + 3, 1);  // insert own tail, bytes after it move
  EXPECT_STREQ(t.Get(), "adefbcdef");
  // Source and target overlap: the tail moves to the front of the same buffer.
  t.Set(t.Get() + 4);
  EXPECT_STREQ(t.Get(), "bcdef");
}

TEST(WdlStringTest, DoSetPrimitive)
{
  WDL_FastString f;
  f.__doSet(0, "abc", 3, 0);
  f.__doSet(f.GetLength(), "def", 3, 0);  // append
  EXPECT_STREQ(f.Get(), "abcdef");
  EXPECT_EQ(f.GetLength(), 6);
  f.__doSet(2, "XY", 2, 0);  // replaces everything from 2 on
  EXPECT_STREQ(f.Get(), "abXY");
  EXPECT_EQ(f.GetLength(), 4);
  // With kept bytes the call works as an insert: "-" goes to position 1 of "abXY" and "bXY"
  // follows it.
  f.__doSet(1, "-", 1, 3);  // keeps the three bytes after position 1
  EXPECT_STREQ(f.Get(), "a-bXY");
  // These three leave the text alone: a negative position, kept bytes without new ones, and more
  // kept bytes than there are.
  f.__doSet(-1, "z", 1, 0);
  f.__doSet(0, "z", 0, 1);
  f.__doSet(0, "z", 1, 100);  // more kept bytes than exist
  EXPECT_STREQ(f.Get(), "a-bXY");
  // Writing nothing at 0 and keeping nothing clears the text, but the terminator stays, so one
  // byte is in use.
  f.__doSet(0, nullptr, 0, 0);
  EXPECT_STREQ(f.Get(), "");
  EXPECT_EQ(f.GetHeapBuf().GetSize(), 1);
}

// Past the end of the text the bytes still go where they were asked; what
// lies between the old text and them is zero, never stale heap bytes.
TEST(WdlStringTest, DoSetPastTheEndLeavesAZeroGap)
{
  struct Case
  {
    const char* what;
    const char* before;
    int position;
    // Built with an explicit length, because the zero bytes inside would otherwise end the text
    // early.
    std::string bytes; // the whole used size afterwards
  } cases[] = {
    {"two past the end", "abc", 5, std::string("abc\0\0xy\0", 8)},
    {"into an empty string", "", 2, std::string("\0\0xy\0", 5)},
    {"right at the end", "abc", 3, std::string("abcxy\0", 6)},
  };
  for (const Case& c : cases)
  {
    WDL_FastString f;
    f.Set("0123456789012345678901234567890123456789"); // leaves stale bytes behind
    f.Set(c.before);
    f.__doSet(c.position, "xy", 2, 0);
    const WDL_HeapBuf& hb = f.GetHeapBuf();
    ASSERT_EQ(hb.GetSize(), (int)c.bytes.size()) << c.what;
    EXPECT_EQ(std::string(static_cast<const char*>(hb.Get()), (size_t)hb.GetSize()), c.bytes) << c.what;
    // The length counts the zero gap as well: "abc", two zeros and "xy" make 7, though Get() read
    // as text would show "abc".
    EXPECT_EQ(f.GetLength(), (int)c.bytes.size() - 1) << c.what;
  }
  // Bytes kept from past the end would be stale heap bytes: refused.
  WDL_String s("abc");
  s.__doSet(5, "xy", 2, 1);
  EXPECT_EQ(s.GetHeapBuf().GetSize(), 4);
  EXPECT_STREQ(s.Get(), "abc");
}

TEST(WdlStringTest, LengthsThatCannotBeStoredLeaveTheStringUnchanged)
{
  // The source is never read: the size is refused before any copy.
  WDL_String s("abc");
  // With the terminator this is exactly INT_MAX, which an int can hold, but the buffer cannot grow
  // to it. In the next two calls the sum of position, length, kept bytes and terminator itself
  // passes INT_MAX.
  s.__doSet(0, "x", INT_MAX - 1, 0);
  EXPECT_STREQ(s.Get(), "abc");
  s.__doSet(3, "x", INT_MAX - 2, 0);
  EXPECT_STREQ(s.Get(), "abc");
  s.__doSet(1, "x", INT_MAX, 2);
  EXPECT_STREQ(s.Get(), "abc");
  EXPECT_EQ(s.GetLength(), 3);
}

TEST(WdlStringTest, CopiesAreDeep)
{
  WDL_String a("one");
  WDL_String b(a);
  WDL_String c;
  c = a;
  a.Set("two");
  EXPECT_STREQ(b.Get(), "one");
  EXPECT_STREQ(c.Get(), "one");
}

// ---------------------------------------------------------------- WDL_PtrList

struct Counted
{
  explicit Counted(int id, std::vector<int>* log) : id(id), log(log) {}
  // Records the destruction, so the log shows both which items were deleted and in what order.
  ~Counted() { log->push_back(id); }
  int id;
  std::vector<int>* log;
};

// The delete function receives just the item, so the log it writes to has to be reachable from
// here. It must be set before the function is used.
std::vector<int>* g_delfuncLog = nullptr;
void recordingDelete(void* p)
{
  Counted* c = static_cast<Counted*>(p);
  // Logged before the delete, whose destructor adds the plain id: item 2 gives 1002, then 2.
  g_delfuncLog->push_back(1000 + c->id);
  delete c;
}

class PtrListTest : public ::testing::Test
{
protected:
  // Stores addresses of the fixture's own array, so the list must not be asked to delete them.
  void fill(int n)
  {
    for (int i = 0; i < n; i++) ASSERT_EQ(list.Add(&items[i]), &items[i]);
  }
  // Each value equals its index, so the value behind a pointer tells which item it is.
  int items[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  WDL_PtrList<int> list;
};

TEST_F(PtrListTest, AddGetAndOutOfRange)
{
  fill(5);
  EXPECT_EQ(list.GetSize(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(list.Get(i), &items[i]);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.Get(5), nullptr);
  EXPECT_EQ(list.Find(&items[3]), 3);
  EXPECT_EQ(list.Find(&items[7]), -1);
}

TEST_F(PtrListTest, DeleteShiftsDownAndIgnoresBadIndex)
{
  fill(5);
  list.Delete(5);
  list.Delete(-1);
  ASSERT_EQ(list.GetSize(), 5);
  list.Delete(1);
  ASSERT_EQ(list.GetSize(), 4);
  const int expect[] = {0, 2, 3, 4};
  for (int i = 0; i < 4; i++) EXPECT_EQ(*list.Get(i), expect[i]);
  // Index 3 is now the last item, 4; removing it needs no shift and leaves 0, 2, 3.
  list.Delete(3);
  EXPECT_EQ(list.GetSize(), 3);
  EXPECT_EQ(*list.Get(2), 3);
}

TEST_F(PtrListTest, InsertClampsIndex)
{
  fill(2);
  // From 0, 1 the list becomes 0, 5, 1. Then -4 counts as the start and 99 as the end, giving 6,
  // 0, 5, 1, 7.
  list.Insert(1, &items[5]);
  list.Insert(-4, &items[6]);
  list.Insert(99, &items[7]);
  const int expect[] = {6, 0, 5, 1, 7};
  ASSERT_EQ(list.GetSize(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(*list.Get(i), expect[i]);
  EXPECT_TRUE(list.DeletePtr(&items[5]));
  // The pointer was in the list once, so a second removal finds nothing and changes nothing.
  EXPECT_FALSE(list.DeletePtr(&items[5]));
  EXPECT_EQ(list.GetSize(), 4);
}

TEST(PtrListOwnershipTest, EmptyDeletesFromLastToFirstAndSkipsNull)
{
  std::vector<int> log;
  g_delfuncLog = &log;
  WDL_PtrList<Counted> list;
  list.Add(new Counted(0, &log));
  list.Add(nullptr);
  list.Add(new Counted(2, &log));
  list.Empty(true, recordingDelete);
  EXPECT_EQ(list.GetSize(), 0);
  EXPECT_EQ(log, (std::vector<int>{1002, 2, 1000, 0}));

  log.clear();
  list.Add(new Counted(5, &log));
  list.Add(new Counted(6, &log));
  list.Empty(true);  // without delfunc: delete
  EXPECT_EQ(log, (std::vector<int>{6, 5}));
  // The log is local to this test, so the global pointer must not outlive it.
  g_delfuncLog = nullptr;
}

TEST(PtrListOwnershipTest, ListOfHeapBufsIsFreedByEmpty)
{
  // Under LeakSanitizer a leak here fails the run.
  WDL_PtrList<WDL_HeapBuf> list;
  for (int i = 0; i < 3; i++)
  {
    WDL_HeapBuf* hb = new WDL_HeapBuf;
    hb->Resize(1000 * (i + 1));
    list.Add(hb);
  }
  list.Empty(true);
  EXPECT_EQ(list.GetSize(), 0);
}

TEST(PtrListOwnershipTest, DestructionAndPlainEmptyLeaveItemsAlone)
{
  // Declared before the items, because their destructors write to it when the test ends and locals
  // are destroyed in reverse order.
  std::vector<int> log;
  Counted a(1, &log), b(2, &log);
  {
    WDL_PtrList<Counted> list;
    list.Add(&a);
    list.Add(&b);
    list.Empty();
    EXPECT_EQ(list.GetSize(), 0);
    list.Add(&a);
    list.Delete(0);
    // Leaves one item in the list when it is destroyed. The items live on the stack, so deleting
    // one would be an error as well as an entry in the log.
    list.Add(&b);
  }
  EXPECT_TRUE(log.empty());
}

// ------------------------------------------------------------------ WDL_Mutex

TEST(MutexThreadTest, RecursiveAndExclusive)
{
  WDL_Mutex m;
  WDL_MutexLock outer(&m);
  {
    WDL_MutexLock inner(&m);  // same thread: recursive
    // Starts as true, so the check passes only if the thread really tried and was turned away.
    bool otherGot = true;
    // The attempt needs a thread of its own; on this one it would succeed, since the lock is
    // recursive.
    std::thread t([&] {
      otherGot = m.TryEnter();
      if (otherGot) m.Leave();
    });
    t.join();
    EXPECT_FALSE(otherGot);
  }
  WDL_MutexLock none(nullptr);  // holds nothing
}

TEST(MutexThreadTest, ScopedLockSerialisesCounter)
{
  WDL_Mutex m;
  // A plain number without atomics: the lock alone keeps the 4 * 10000 increments from being lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++)
      {
        WDL_MutexLock lock(&m);
        counter++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  bool released = false;
  // After the workers have ended, another thread can enter only if each scoped lock was released.
  std::thread t([&] {
    released = m.TryEnter();
    if (released) m.Leave();
  });
  t.join();
  EXPECT_TRUE(released);
}

}  // namespace
