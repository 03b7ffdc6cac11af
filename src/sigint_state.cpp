/*
 * Finds SIGINT in the hexadecimal signal masks of a process's status file: ReadStatusLines hands
 * lines to TakeLine, which gathers the flags in the SigintState passed as context.
 */
#include "sigint_state.h"

#include "status_file.h"

#include <csignal>
#include <cstring>

namespace {

// Signal n is bit n - 1 of a mask: SIGINT is 2, so this is 0x2.
constexpr unsigned long long ullSigint = 1ULL << (SIGINT - 1);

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
            // Each digit moves the earlier ones up four bits: "1002" ends as 0x1002, which has
            // SIGINT's bit.
            ullMask = ullMask << 4 | static_cast<unsigned long long>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            ullMask = ullMask << 4 | static_cast<unsigned long long>(c - 'a' + 10);
        } else if (c != ' ' && c != '\t') {
            break;
        }
    }
    return (ullMask & ullSigint) != 0;
}

void TakeLine(const char* szLine, void* pContext)
{
    auto* pState = static_cast<SigintState*>(pContext);
    pState->bIgnored = pState->bIgnored || HasSigint(szLine, "SigIgn:");
    pState->bBlocked = pState->bBlocked || HasSigint(szLine, "SigBlk:");
    // Pending for the thread or for the whole process: kill queues it in the second.
    pState->bPending = pState->bPending || HasSigint(szLine, "SigPnd:") || HasSigint(szLine, "ShdPnd:");
}

}  // namespace

SigintState ReadSigintState(pid_t pWorker)
{
    SigintState state;
    ReadStatusLines(pWorker, TakeLine, &state);
    return state;
}
