/*
 * Builds the default work directory path from the environment, makes a directory private to the
 * current user and opens regular files in it as stdio streams. WorkDir_Ensure tries mkdir first
 * and sends both a new and an already existing directory through checkExisting, so the same tests
 * decide for both. No state is kept between calls; results travel through WDL_String outputs,
 * return codes and errno. WorkDir_OpenFile does not look at the directory itself, so its callers
 * depend on an earlier successful WorkDir_Ensure.
 */
#include "engine/workdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

bool WorkDir_CacheBase(WDL_String* out)
{
  if (!out) return false;
  const char* xdg = getenv("XDG_CACHE_HOME");
  // A relative or empty value falls through to HOME, so the result does not depend on the current
  // directory.
  if (xdg && xdg[0] == '/')
  {
    out->Set(xdg);
  }
  else
  {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return false;
    out->Set(home);
    int len = out->GetLength();
    while (len > 1 && out->Get()[len - 1] == '/') out->SetLen(--len);
    out->Append("/.cache");
  }
  // WorkDir_Ensure compares this text with a parent path by strcmp, so a slash left at the end
  // would make an equal directory look different.
  int len = out->GetLength();
  while (len > 1 && out->Get()[len - 1] == '/') out->SetLen(--len);
  return true;
}

bool WorkDir_DefaultPath(WDL_String* out)
{
  if (!WorkDir_CacheBase(out)) return false;
  out->Append("/" WORKDIR_FOLDER_NAME "/");
  return true;
}

namespace
{

int checkExisting(const char* path)
{
  struct stat st;
  if (lstat(path, &st) != 0) return WORKDIR_ERR_CREATE;
  if (S_ISLNK(st.st_mode)) return WORKDIR_ERR_SYMLINK;
  if (!S_ISDIR(st.st_mode)) return WORKDIR_ERR_NOTDIR;
  // Check and tighten through a descriptor, so a swap after the lstat
  // cannot redirect us.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? WORKDIR_ERR_SYMLINK : errno == ENOTDIR ? WORKDIR_ERR_NOTDIR : WORKDIR_ERR_CREATE;
  int rc = WORKDIR_OK;
  // From here st describes the opened directory, not whatever the name now points to. The owner is
  // settled before the mode is touched: an own 0755 directory becomes 0700, one already at 0700 is
  // left alone.
  if (fstat(fd, &st) != 0) rc = WORKDIR_ERR_CREATE;
  else if (!S_ISDIR(st.st_mode)) rc = WORKDIR_ERR_NOTDIR;
  else if (st.st_uid != geteuid()) rc = WORKDIR_ERR_OWNER;
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) && fchmod(fd, S_IRWXU) != 0) rc = WORKDIR_ERR_MODE;
  close(fd);
  return rc;
}

// Strips trailing slashes (keeps a lone "/").
void trimmed(const char* path, WDL_String* out)
{
  out->Set(path);
  int len = out->GetLength();
  while (len > 1 && out->Get()[len - 1] == '/') out->SetLen(--len);
}

} // namespace

int WorkDir_Ensure(const char* path)
{
  if (!path || !path[0]) return WORKDIR_ERR_EMPTY;
  WDL_String p;
  // With a trailing slash lstat would resolve a link to its target, and the link test in
  // checkExisting would miss it.
  trimmed(path, &p);

  if (mkdir(p.Get(), S_IRWXU) == 0) return checkExisting(p.Get());
  if (errno == EEXIST) return checkExisting(p.Get());
  if (errno != ENOENT) return WORKDIR_ERR_CREATE;

  // The parent is missing: only the user's own cache directory is created.
  WDL_String base;
  if (!WorkDir_CacheBase(&base)) return WORKDIR_ERR_CREATE;
  WDL_String parent(p);
  char* w = parent.GetWritable();
  char* slash = w ? strrchr(w, '/') : nullptr;
  if (!slash || slash == w) return WORKDIR_ERR_CREATE;
  *slash = 0;
  // The match is on exact text. With a base of /home/ann/.cache, the path /home/ann/.cache/Sorvane
  // passes, while /home/ann/a/b with a missing a is refused.
  if (strcmp(parent.Get(), base.Get()) != 0) return WORKDIR_ERR_CREATE;
  // EEXIST is accepted because another process may have made the directory since the first mkdir
  // failed.
  if (mkdir(base.Get(), S_IRWXU) != 0 && errno != EEXIST) return WORKDIR_ERR_CREATE;
  if (mkdir(p.Get(), S_IRWXU) != 0 && errno != EEXIST) return WORKDIR_ERR_CREATE;
  return checkExisting(p.Get());
}

const char* WorkDir_ErrorText(int code)
{
  switch (code)
  {
    case WORKDIR_OK: return "ok";
    case WORKDIR_ERR_EMPTY: return "no work directory given";
    case WORKDIR_ERR_CREATE: return "work directory cannot be created";
    case WORKDIR_ERR_SYMLINK: return "work directory is a symbolic link";
    case WORKDIR_ERR_NOTDIR: return "work directory is not a directory";
    case WORKDIR_ERR_OWNER: return "work directory belongs to another user";
    case WORKDIR_ERR_MODE: return "work directory cannot be made private";
    default: return "work directory error";
  }
}

FILE* WorkDir_OpenFile(const char* path, const char* mode)
{
  if (!path || !path[0] || !mode || !mode[0])
  {
    errno = EINVAL;
    return nullptr;
  }
  // Only the first letter and a '+' anywhere count, so "rb+" and "r+b" act alike; fmode is rebuilt
  // from them, always binary.
  const bool plus = strchr(mode, '+') != nullptr;
  // O_NONBLOCK so that a FIFO planted under the name cannot block the open.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  const char* fmode;
  switch (mode[0])
  {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      fmode = plus ? "r+b" : "rb";
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL;
      fmode = plus ? "w+b" : "wb";
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      fmode = plus ? "a+b" : "ab";
      break;
    default: errno = EINVAL; return nullptr;
  }
  const int fd = open(path, flags, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  // Only regular files: a FIFO or device planted under the name is refused.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    close(fd);
    // Set after close, which may change errno, and because a successful fstat on a non-regular
    // file leaves no error code.
    errno = EINVAL;
    return nullptr;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* f = fdopen(fd, fmode);
  // On success the stream owns fd and fclose releases it; on failure it is still ours to close.
  if (!f) close(fd);
  return f;
}
