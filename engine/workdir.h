#pragma once

// The engine's work directory holds interval files named by random GUIDs.
// Other local users must not be able to read them or plant files or links
// in their place, so the directory lives in the user's cache directory,
// is created with mode 0700 and an existing one is used only when it is a
// real directory (not a symbolic link) owned by this user. Files inside are
// opened without following links, and created only when new.

#include <cstdio>

#include "net/wdlstring.h"

// Name of the folder inside the cache directory.
#define WORKDIR_FOLDER_NAME "Sorvane"

// Result codes of WorkDir_Ensure.
#define WORKDIR_OK 0
#define WORKDIR_ERR_EMPTY (-1)     // no path
#define WORKDIR_ERR_CREATE (-2)    // could not be created
#define WORKDIR_ERR_SYMLINK (-3)   // is a symbolic link
#define WORKDIR_ERR_NOTDIR (-4)    // exists but is not a directory
#define WORKDIR_ERR_OWNER (-5)     // owned by another user
#define WORKDIR_ERR_MODE (-6)      // others have access and it cannot be tightened

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache. Without '/' at the end. False when neither is known.
bool WorkDir_CacheBase(WDL_String* out);

// "<cache>/Sorvane/" (with the trailing '/'); false when no cache base exists.
bool WorkDir_DefaultPath(WDL_String* out);

// Makes sure path is a private directory: creates it (mode 0700) when
// missing, otherwise checks it is a directory, not a link, owned by this
// user, and removes group/other access. The parent must exist, except that
// a missing user cache directory is created with mode 0700 as well.
int WorkDir_Ensure(const char* path);

// Text for a WorkDir_Ensure result.
const char* WorkDir_ErrorText(int code);

// fopen() replacement for files in the work directory. Never follows a
// symbolic link in the last component. Modes:
//   "r", "rb"            read an existing file
//   "r+", "r+b"          read/write an existing file
//   "w", "wb"            create a new file (mode 0600); an existing one is refused
//   "a", "a+", "a+t"...  append, creating the file (mode 0600) when missing
// Null (errno set) on failure.
FILE* WorkDir_OpenFile(const char* path, const char* mode);
