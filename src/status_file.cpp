/*
 * Reads a process's status file in chunks and hands its lines, one at a time, to the caller's
 * function, with all its buffers on the stack.
 */
#include "status_file.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The fields that matter are short lines, such as "SigIgn:\t" and 16 hex
// digits, or "Threads:\t" and a count.
constexpr std::size_t uLineMax = 48;

// "/proc/ID/status", without a library call.
void StatusPath(pid_t pProcess, char (&szPath)[32])
{
    // Digits come out lowest first and are copied back in reverse: 4096 is held as "6904". A
    // 32-bit id has at most ten, and 0 still gives one.
    char szDigits[12];
    int iDigits = 0;
    for (unsigned int uId = static_cast<unsigned int>(pProcess); uId != 0 || iDigits == 0; uId /= 10) {
        szDigits[iDigits++] = static_cast<char>('0' + (uId % 10));
    }
    std::memcpy(szPath, "/proc/", 6);
    std::size_t uAt = 6;
    while (iDigits > 0) {
        szPath[uAt++] = szDigits[--iDigits];
    }
    std::memcpy(szPath + uAt, "/status", sizeof "/status");
}

}  // namespace

bool ReadStatusLines(pid_t pProcess, void (*pTake)(const char* szLine, void* pContext), void* pContext)
{
    char szPath[32];
    StatusPath(pProcess, szPath);
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    char szLine[uLineMax + 1] = {};
    // A line may span two chunks, so its length and bTooLong outlive each read.
    std::size_t uLine = 0;
    bool bTooLong = false;
    char aChunk[256];
    for (;;) {
        const ssize_t iRead = read(iFd, aChunk, sizeof aChunk);
        if (iRead <= 0) {
            break;
        }
        for (ssize_t i = 0; i < iRead; ++i) {
            const char c = aChunk[i];
            if (c == '\n') {
                szLine[uLine] = '\0';
                if (!bTooLong) {
                    // The text lasts only for the call: the next line overwrites it.
                    pTake(szLine, pContext);
                }
                uLine = 0;
                bTooLong = false;
            } else if (uLine < uLineMax) {
                szLine[uLine++] = c;
            } else {
                // A line of more than 48 characters is dropped whole, not passed on cut short.
                bTooLong = true;
            }
        }
    }
    close(iFd);
    return true;
}
