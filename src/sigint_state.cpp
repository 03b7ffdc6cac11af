/*
 * Reads a process's status file in chunks of 256 bytes, rebuilds its lines in a small buffer, and
 * tests the signal masks among them for SIGINT. Each finished line goes through TakeLine, which
 * only ever turns flags on, so the order of the fields does not matter. Nothing is kept between
 * calls, but errno may change, which SignalHandler saves and restores around its use.
 */
#include "sigint_state.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Signal n is bit n - 1 of a mask: SIGINT, 2, is 0x2, so a mask ending in 4002 holds it along with
// signal 15.
constexpr unsigned long long ullSigint = 1ULL << (SIGINT - 1);

// The fields that matter are short lines, "SigIgn:\t" and 16 hex digits; a
// longer line (Groups:) is skipped past, whatever its length.
constexpr std::size_t uLineMax = 48;

// Whether `szLine` is field `szField` with SIGINT set in its mask.
bool HasSigint(const char* szLine, const char* szField)
{
    const std::size_t uField = std::strlen(szField);
    if (std::strncmp(szLine, szField, uField) != 0) {
        return false;
    }
    unsigned long long ullMask = 0;
    for (const char* pAt = szLine + uField; *pAt != '\0'; ++pAt) {
        const char c = *pAt;
        if (c >= '0' && c <= '9') {
            ullMask = ullMask << 4 | static_cast<unsigned long long>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            ullMask = ullMask << 4 | static_cast<unsigned long long>(c - 'a' + 10);
        } else if (c != ' ' && c != '\t') {
            break;
        }
    }
    return (ullMask & ullSigint) != 0;
}

void TakeLine(const char* szLine, SigintState* pState)
{
    pState->bIgnored = pState->bIgnored || HasSigint(szLine, "SigIgn:");
    pState->bBlocked = pState->bBlocked || HasSigint(szLine, "SigBlk:");
    // A signal can wait for one thread (SigPnd) or for the whole process (ShdPnd), where kill()
    // puts it.
    pState->bPending = pState->bPending || HasSigint(szLine, "SigPnd:") || HasSigint(szLine, "ShdPnd:");
}

// "/proc/ID/status", without a library call.
void StatusPath(pid_t pWorker, char (&szPath)[32])
{
    char szDigits[12];
    int iDigits = 0;
    // Digits come out lowest first and are reversed below; an id of 0 still yields one digit.
    for (unsigned int uId = static_cast<unsigned int>(pWorker); uId != 0 || iDigits == 0; uId /= 10) {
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

SigintState ReadSigintState(pid_t pWorker)
{
    SigintState state;
    char szPath[32];
    StatusPath(pWorker, szPath);
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return state;
    }
    char szLine[uLineMax + 1] = {};
    // Kept outside the read loop, so that a line split between two chunks is joined.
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
                    TakeLine(szLine, &state);
                }
                uLine = 0;
                bTooLong = false;
            } else if (uLine < uLineMax) {
                szLine[uLine++] = c;
            } else {
                bTooLong = true;
            }
        }
    }
    close(iFd);
    return state;
}
