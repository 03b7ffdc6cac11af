#include "supervisor_state.h"

#include "config.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char szMagic[] = "zevuzizu-state-1";

constexpr const char* aActivities[] = {"running", "pausing", "waiting", "stopping", "stopped", "gave-up", "failed"};
constexpr const char* aEnds[] = {"none", "exit", "signal"};
constexpr const char* aCauses[] = {"unasked", "restart", "stop"};

template <typename Enum, std::size_t uCount>
bool FindWord(const char* szWord, const char* const (&aWords)[uCount], Enum* pValue)
{
    for (std::size_t u = 0; u < uCount; ++u) {
        if (std::strcmp(szWord, aWords[u]) == 0) {
            *pValue = static_cast<Enum>(u);
            return true;
        }
    }
    return false;
}

long long Seconds(long long llSinceMs, long long llNowMs)
{
    return llNowMs > llSinceMs ? (llNowMs - llSinceMs) / 1000 : 0;
}

// Appends to szLine as snprintf would write it, never past uSize.
template <typename... Args>
void Append(char* szLine, std::size_t uSize, const char* szFormat, Args... args)
{
    const std::size_t uUsed = std::strlen(szLine);
    if (uUsed + 1 < uSize) {
        std::snprintf(szLine + uUsed, uSize - uUsed, szFormat, args...);
    }
}

void DescribeActivity(const SupervisorState& state, long long llNowMs, char* szLine, std::size_t uSize)
{
    const int iWorker = static_cast<int>(state.pWorker);
    switch (state.eActivity) {
    case kRunningWorker:
        Append(szLine, uSize, "running worker PID %d", iWorker);
        break;
    case kPausing:
        Append(szLine, uSize, "pausing %u s after a short run", uPauseSeconds);
        break;
    case kWaitingForEarlier:
        Append(szLine, uSize, "waiting for worker PID %d of an earlier supervisor to end", iWorker);
        break;
    case kStopping:
        Append(szLine, uSize, "stopping worker PID %d", iWorker);
        break;
    case kStopped:
        Append(szLine, uSize, "stopped");
        break;
    case kGaveUp:
        Append(szLine, uSize, "gave up after %d short runs in a row", iMaxShortRuns + 1);
        break;
    case kFailed:
        Append(szLine, uSize, "failed to launch or wait for a worker");
        break;
    }
    if (llNowMs >= 0 && !HasEnded(state.eActivity)) {
        Append(szLine, uSize, ", for %lld s", Seconds(state.llSinceMs, llNowMs));
    }
}

void DescribeLastEnd(const SupervisorState& state, char* szLine, std::size_t uSize)
{
    if (state.eLastEnd == kExited) {
        Append(szLine, uSize, "; the last one exited with status %d", state.iLastValue);
    } else if (state.eLastEnd == kKilled) {
        const char* szName = sigabbrev_np(state.iLastValue);
        Append(szLine, uSize, "; the last one was killed by signal %d (SIG%s)", state.iLastValue,
               szName != nullptr ? szName : "?");
    } else {
        return;
    }
    if (state.eLastCause == kAskedToRestart) {
        Append(szLine, uSize, " after a restart request");
    } else if (state.eLastCause == kAskedToStop) {
        Append(szLine, uSize, " after a stop request");
    }
}

}  // namespace

void FormatStateRecord(const SupervisorState& state, char (&aRecord)[uStateRecordSize])
{
    const int iLength = std::snprintf(
        aRecord, sizeof aRecord, "%s %s %d %llu %s %d %lld %d %d %s %d %s", szMagic,
        state.szBoot[0] != '\0' ? state.szBoot : "-", static_cast<int>(state.pSupervisor), state.ullSupervisorStart,
        aActivities[state.eActivity], static_cast<int>(state.pWorker), state.llSinceMs, state.iStarted,
        state.iShortRuns, aEnds[state.eLastEnd], state.iLastValue, aCauses[state.eLastCause]);
    // A fixed size: each write replaces the whole record.
    const std::size_t uText = iLength > 0 ? static_cast<std::size_t>(iLength) : 0;
    std::memset(aRecord + uText, ' ', sizeof aRecord - uText);
    aRecord[sizeof aRecord - 1] = '\n';
}

bool ParseStateRecord(const char* aText, std::size_t uLength, SupervisorState* pState)
{
    if (uLength != uStateRecordSize || aText[uLength - 1] != '\n') {
        return false;
    }
    char szText[uStateRecordSize + 1];
    std::memcpy(szText, aText, uLength);
    szText[uLength] = '\0';
    char szMagicRead[24];
    char szBoot[40];
    char szActivity[16];
    char szEnd[16];
    char szCause[16];
    int iSupervisor = 0;
    int iWorker = 0;
    int iConsumed = 0;
    SupervisorState state;
    if (std::sscanf(szText, "%23s %39s %d %llu %15s %d %lld %d %d %15s %d %15s%n", szMagicRead, szBoot, &iSupervisor,
                    &state.ullSupervisorStart, szActivity, &iWorker, &state.llSinceMs, &state.iStarted,
                    &state.iShortRuns, szEnd, &state.iLastValue, szCause, &iConsumed) != 12 ||
        std::strcmp(szMagicRead, szMagic) != 0) {
        return false;
    }
    for (const char* pAt = szText + iConsumed; *pAt != '\0'; ++pAt) {
        if (*pAt != ' ' && *pAt != '\n') {
            return false;
        }
    }
    if (!FindWord(szActivity, aActivities, &state.eActivity) || !FindWord(szEnd, aEnds, &state.eLastEnd) ||
        !FindWord(szCause, aCauses, &state.eLastCause) || iSupervisor <= 0 || iWorker < 0) {
        return false;
    }
    std::snprintf(state.szBoot, sizeof state.szBoot, "%s", std::strcmp(szBoot, "-") == 0 ? "" : szBoot);
    state.pSupervisor = iSupervisor;
    state.pWorker = iWorker;
    *pState = state;
    return true;
}

bool HasEnded(SupervisorActivity eActivity)
{
    return eActivity == kStopped || eActivity == kGaveUp || eActivity == kFailed;
}

void DescribeState(const SupervisorState& state, long long llNowMs, char* szLine, std::size_t uSize)
{
    if (uSize == 0) {
        return;
    }
    szLine[0] = '\0';
    DescribeActivity(state, llNowMs, szLine, uSize);
    Append(szLine, uSize, "; %d %s started, %d short %s in a row", state.iStarted,
           state.iStarted == 1 ? "worker" : "workers", state.iShortRuns, state.iShortRuns == 1 ? "run" : "runs");
    DescribeLastEnd(state, szLine, uSize);
}
