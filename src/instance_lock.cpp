#include "instance_lock.h"

#include "config.h"
#include "plain_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int LockInstance(bool* pbHeldElsewhere, const char** pszReason)
{
    *pbHeldElsewhere = false;
    struct stat status = {};
    int iFd = OpenPlainFile(szLockFile, O_RDWR | O_CREAT, 0600, &status, pszReason);
    if (iFd < 0 && errno == EROFS) {
        // A lock file made before the file system turned read-only still
        // locks: flock needs no write access.
        iFd = OpenPlainFile(szLockFile, O_RDONLY, 0, &status, pszReason);
    }
    if (iFd < 0) {
        return -1;
    }
    // Anyone who can open the file can take its lock.
    if ((status.st_mode & 077) != 0) {
        fchmod(iFd, 0600);
    }
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        *pbHeldElsewhere = errno == EWOULDBLOCK;
        *pszReason = std::strerror(errno);
        close(iFd);
        return -1;
    }
    return iFd;
}
