// The private work directory and the safe opening of interval files.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/njclient.h"
#include "engine/workdir.h"
#include "support/temp_dir.h"

namespace
{

using sorvane_test::TempDir;

// Tests the work directory and the rules for opening files in it against real directories under a
// TempDir, so modes, links and owners come from the file system. The free functions
// WorkDir_DefaultPath, WorkDir_Ensure and WorkDir_OpenFile are called directly, while NJClient is
// tried as a whole: SetWorkDir has to succeed before OpenWorkFile hands out a file. Results are
// read back with lstat, so a link shows up as a link and not as the directory behind it. Tests
// that depend on environment variables change them through EnvVar, whose destructor puts the old
// state back.
mode_t modeOf(const std::string& p)
{
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  // The mask keeps setuid, setgid and sticky along with the permission bits, so a comparison with
  // 0700 fails on those too. The 0 returned for an unreadable path matches none of the expected
  // modes.
  return st.st_mode & 07777;
}

bool isDir(const std::string& p)
{
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets or clears an environment variable for the life of the object.
class EnvVar
{
public:
  EnvVar(const char* name, const char* value) : m_name(name)
  {
    const char* old = getenv(name);
    if (old)
    {
      m_had = true;
      // getenv points into the environment itself, so the value is copied before the setenv below
      // can overwrite it.
      m_old = old;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar()
  {
    // m_had tells a variable that was unset from one that was set but empty; the first is removed
    // again, the second restored.
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
    else unsetenv(m_name.c_str());
  }

private:
  std::string m_name, m_old;
  bool m_had = false;
};

// The subdirectory names by index: 0 gives '0', 10 gives 'a', 15 gives 'f'.
const char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- layout

TEST(WorkDirTest, PathWithoutSlashGetsOneAndSixteenPrivateSubdirectories)
{
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  const std::string wd = t.path() + "/Sorvane";
  auto c = std::make_unique<NJClient>();
  EXPECT_TRUE(c->SetWorkDir(wd.c_str()));
  EXPECT_STREQ(c->m_work_dir.Get(), (wd + "/").c_str());
  EXPECT_TRUE(c->HasWorkDir());
  EXPECT_EQ(modeOf(wd), 0700u);
  for (int i = 0; i < 16; i++)
  {
    const std::string sub = wd + "/" + kHex[i];
    EXPECT_TRUE(isDir(sub)) << sub;
    EXPECT_EQ(modeOf(sub), 0700u) << sub;
  }
  // Setting it again over the existing tree is fine.
  EXPECT_TRUE(c->SetWorkDir(wd.c_str()));
}

TEST(WorkDirTest, TrailingSlashKeptAndEmptyPathCreatesNothing)
{
  TempDir t;
  const std::string wd = t.path() + "/w/";
  auto c = std::make_unique<NJClient>();
  EXPECT_TRUE(c->SetWorkDir(wd.c_str()));
  EXPECT_STREQ(c->m_work_dir.Get(), wd.c_str());
  // One subdirectory stands for the sixteen that the test above checks one by one.
  EXPECT_TRUE(isDir(wd + "f"));

  // The client still holds a good directory from above, so this also shows that a refused path
  // drops the earlier one: HasWorkDir turns false instead of staying with the old tree.
  EXPECT_FALSE(c->SetWorkDir(""));
  EXPECT_STREQ(c->m_work_dir.Get(), "");
  EXPECT_FALSE(c->HasWorkDir());
  EXPECT_FALSE(c->SetWorkDir(nullptr));
  EXPECT_STREQ(c->m_work_dir.Get(), "");
}

TEST(WorkDirTest, DefaultPathFollowsXdgCacheHomeThenHome)
{
  WDL_String out;
  {
    EnvVar x("XDG_CACHE_HOME", "/srv/cache/");
    ASSERT_TRUE(WorkDir_DefaultPath(&out));
    // The slash that ends the variable's value must not be doubled in front of "Sorvane/".
    EXPECT_STREQ(out.Get(), "/srv/cache/Sorvane/");
  }
  {
    // A relative XDG_CACHE_HOME is not usable: fall back to ~/.cache.
    EnvVar x("XDG_CACHE_HOME", "relative/cache");
    // HOME is fixed as well, so the result does not depend on who runs the test.
    EnvVar h("HOME", "/home/someone");
    ASSERT_TRUE(WorkDir_DefaultPath(&out));
    EXPECT_STREQ(out.Get(), "/home/someone/.cache/Sorvane/");
  }
  {
    EnvVar x("XDG_CACHE_HOME", nullptr);
    EnvVar h("HOME", nullptr);
    // With neither variable set the call has to fail rather than pick some other place.
    EXPECT_FALSE(WorkDir_DefaultPath(&out));
  }
}

TEST(WorkDirTest, MissingCacheDirectoryIsCreatedPrivate)
{
  TempDir t;
  const std::string cache = t.path() + "/cache";
  EnvVar x("XDG_CACHE_HOME", cache.c_str());
  WDL_String def;
  ASSERT_TRUE(WorkDir_DefaultPath(&def));
  auto c = std::make_unique<NJClient>();
  EXPECT_TRUE(c->SetWorkDir(def.Get()));
  // Two levels were missing, cache and cache/Sorvane, and both must come out private, not just the
  // last one.
  EXPECT_EQ(modeOf(cache), 0700u);
  EXPECT_EQ(modeOf(cache + "/Sorvane"), 0700u);
  EXPECT_TRUE(isDir(cache + "/Sorvane/0"));
  // Other missing parents are not created.
  EXPECT_EQ(WorkDir_Ensure((t.path() + "/a/b/c").c_str()), WORKDIR_ERR_CREATE);
}

// ---------------------------------------------------------------- refusals

TEST(WorkDirTest, RefusesUnsafeExistingDirectories)
{
  TempDir t;
  // This directory has the right mode and owner, so the link to it can be refused only for being a
  // link.
  const std::string real = t.path() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);

  struct Case
  {
    const char* what;
    std::string path;
    int expect;
  };
  const std::string link = t.path() + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string file = t.path() + "/file";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string foreign = t.path() + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // Giving a directory away normally takes root. If chown fails, the owner case below is skipped;
  // (gid_t)-1 leaves the group as it is.
  const bool can_chown = chown(foreign.c_str(), geteuid() + 4242, (gid_t)-1) == 0;

  // The link is tried with and without a slash because a trailing slash makes the system resolve
  // the link: lstat on "link/" would report the directory behind it.
  const Case cases[] = {
    {"symbolic link", link, WORKDIR_ERR_SYMLINK},
    {"symbolic link with slash", link + "/", WORKDIR_ERR_SYMLINK},
    {"regular file", file, WORKDIR_ERR_NOTDIR},
    {"other owner", foreign, WORKDIR_ERR_OWNER},
  };
  for (const Case& cs : cases)
  {
    if (cs.expect == WORKDIR_ERR_OWNER && !can_chown) continue;
    EXPECT_EQ(WorkDir_Ensure(cs.path.c_str()), cs.expect) << cs.what;
    auto c = std::make_unique<NJClient>();
    EXPECT_FALSE(c->SetWorkDir(cs.path.c_str())) << cs.what;
    EXPECT_STREQ(c->m_work_dir.Get(), "") << cs.what;
    // In the link cases this path leads into real, where a plain fopen could create x, so the null
    // shows the client refusing and not the system.
    EXPECT_EQ(c->OpenWorkFile((cs.path + "/x").c_str(), "wb"), nullptr) << cs.what;
  }
  // Nothing was created through the link.
  EXPECT_FALSE(isDir(real + "/0"));
}

TEST(WorkDirTest, SubdirectoryPlantedAsLinkIsRefused)
{
  TempDir t;
  const std::string wd = t.path() + "/wd";
  const std::string elsewhere = t.path() + "/elsewhere";
  ASSERT_EQ(mkdir(wd.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The target is private and has the right owner, and only one name of the sixteen is taken, so
  // checking wd alone would let this pass.
  ASSERT_EQ(symlink(elsewhere.c_str(), (wd + "/7").c_str()), 0);
  auto c = std::make_unique<NJClient>();
  EXPECT_FALSE(c->SetWorkDir(wd.c_str()));
  EXPECT_FALSE(c->HasWorkDir());
}

TEST(WorkDirTest, ExistingDirectoryIsMadePrivate)
{
  // Any group or other access left in place is a leak, whichever bits it is.
  for (mode_t m : {0777, 0750, 0770, 0707, 0701, 0720})
  {
    TempDir t;
    const std::string wd = t.path() + "/open";
    ASSERT_EQ(mkdir(wd.c_str(), 0700), 0);
    // mkdir applies the umask, which at 022 would turn 0777 into 0755; chmod sets the exact bits.
    ASSERT_EQ(chmod(wd.c_str(), m), 0);
    EXPECT_EQ(WorkDir_Ensure(wd.c_str()), WORKDIR_OK) << std::oct << m;
    EXPECT_EQ(modeOf(wd), 0700u) << std::oct << m;

    // A subdirectory left open is tightened the same way.
    ASSERT_EQ(mkdir((wd + "/c").c_str(), 0700), 0);
    ASSERT_EQ(chmod((wd + "/c").c_str(), m), 0);
    // The mkdir of c would have failed if WorkDir_Ensure made subdirectories, so those come from
    // SetWorkDir. wd itself is already tight here, which leaves c as the open one.
    auto c = std::make_unique<NJClient>();
    EXPECT_TRUE(c->SetWorkDir(wd.c_str())) << std::oct << m;
    EXPECT_EQ(modeOf(wd + "/c"), 0700u) << std::oct << m;
  }
}

// ---------------------------------------------------------------- files

TEST(WorkDirTest, CreatesOnlyNewPrivateFiles)
{
  TempDir t;
  const std::string fn = t.path() + "/abc.OGG";
  FILE* f = WorkDir_OpenFile(fn.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  fclose(f);
  EXPECT_EQ(modeOf(fn), 0600u);

  // An existing file is never truncated or reused for writing.
  errno = 0;
  EXPECT_EQ(WorkDir_OpenFile(fn.c_str(), "wb"), nullptr);
  // errno was cleared before the call, so EEXIST cannot be left over from an earlier one.
  EXPECT_EQ(errno, EEXIST);

  f = WorkDir_OpenFile(fn.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Eight zeroed bytes for four of content: the short count gives the file's length, and the zeros
  // left over end the string for the comparison.
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 4u);
  fclose(f);
  EXPECT_STREQ(buf, "data");

  f = WorkDir_OpenFile(fn.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // An update mode starts writing at offset 0, where '!' would replace the 'd'. The append mode
  // further down needs no seek.
  fseek(f, 0, SEEK_END);
  fputs("!", f);
  fclose(f);
  f = WorkDir_OpenFile(fn.c_str(), "a+t");
  ASSERT_NE(f, nullptr);
  fputs("?", f);
  fclose(f);
  f = fopen(fn.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  memset(buf, 0, sizeof(buf));
  // Four bytes of "data" plus one from each of the two later writes make 6.
  EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 6u);
  fclose(f);
  EXPECT_STREQ(buf, "data!?");

  EXPECT_EQ(WorkDir_OpenFile((t.path() + "/missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(WorkDir_OpenFile(fn.c_str(), "x"), nullptr);
  EXPECT_EQ(WorkDir_OpenFile(nullptr, "rb"), nullptr);
}

TEST(WorkDirTest, NeverFollowsLinksOrOpensSpecialFiles)
{
  TempDir t;
  const std::string target = t.path() + "/target";
  FILE* f = fopen(target.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("secret", f);
  fclose(f);
  const std::string link = t.path() + "/link.OGG";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = t.path() + "/dangling.OGG";
  ASSERT_EQ(symlink((t.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  const std::string fifo = t.path() + "/fifo.OGG";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // For "wb" the name being taken is reason enough to refuse. Reading, update and append modes
  // accept existing files, so there the link itself has to be noticed.
  const char* modes[] = {"rb", "r+b", "wb", "a+t", "ab"};
  for (const char* m : modes)
  {
    EXPECT_EQ(WorkDir_OpenFile(link.c_str(), m), nullptr) << m;
    EXPECT_EQ(WorkDir_OpenFile(dangling.c_str(), m), nullptr) << m;
    // Opening one end of a FIFO normally waits for the other end, so an ordinary open would hang
    // the test here instead of failing it.
    EXPECT_EQ(WorkDir_OpenFile(fifo.c_str(), m), nullptr) << m; // returns at once
  }
  // The dangling link did not create its target.
  EXPECT_NE(access((t.path() + "/nowhere").c_str(), F_OK), 0);
  f = fopen(target.c_str(), "rb");
  char buf[8] = {};
  ASSERT_NE(f, nullptr);
  // Still the six bytes of "secret": a "wb" that followed the link would have cut the file to 0.
  EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 6u);
  fclose(f);
}

TEST(WorkDirTest, EngineOpensFilesOnlyWithAWorkDirectory)
{
  TempDir t;
  auto c = std::make_unique<NJClient>();
  const std::string fn = t.path() + "/0/x.OGG";
  EXPECT_EQ(c->OpenWorkFile(fn.c_str(), "wb"), nullptr);
  // This creates the subdirectory 0, so the path refused a moment ago can now be opened.
  ASSERT_TRUE(c->SetWorkDir(t.path().c_str()));
  FILE* f = c->OpenWorkFile(fn.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(modeOf(fn), 0600u);
}

} // namespace
