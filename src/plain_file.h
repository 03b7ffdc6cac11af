// Opening a file whose path may hold anything: a symbolic link, a FIFO, a
// device, a directory, or a second name of some other file.
#pragma once

#include <cstddef>

#include <sys/stat.h>

// Opens `szPath` only if it is a regular file with a single name. A link
// at the path is never followed, and nothing is opened that could block
// the caller or act on a device. Returns the descriptor, close-on-exec,
// with *pStatus filled in; or -1 with *pszReason saying why, and errno set
// by the call that failed, or 0 when the path holds something else than a
// plain file.
int OpenPlainFile(const char* szPath, int iFlags, mode_t mode, struct stat* pStatus, const char** pszReason);

// Opens `szPath` as OpenPlainFile does, for reading and writing, creating
// it: a file that only this account can open, as a lock file or a record
// is; one found open to others is made so.
int OpenPrivateFile(const char* szPath, const char** pszReason);

// Makes the first `uSize` bytes of `iFd` (at most 1024) take a write in
// place that cannot fail for want of space: they are written as they are,
// padded with spaces and a newline where the file is shorter, so that the
// file system holds room for them (a tmpfs page, which an in-place rewrite
// never needs anew). Returns nullptr, or why not.
const char* ReserveInPlace(int iFd, std::size_t uSize);

// Whether two status records describe the same file.
bool SameFile(const struct stat& first, const struct stat& second);
