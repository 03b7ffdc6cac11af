#include "supervisor_state.h"

#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// Appends to szLine as snprintf would write it, never past uSize. Each call
// gives at least one argument: a text without any is passed as "%s".
template <typename First, typename... Rest>
void Append(char* szLine, std::size_t uSize, const char* szFormat, First first, Rest... rest)
{
    const std::size_t uUsed = std::strlen(szLine);
    if (uUsed + 1 < uSize) {
        std::snprintf(szLine + uUsed, uSize - uUsed, szFormat, first, rest...);
    }
}

// The record's words, split in place: returns how many, at most uMax.
std::size_t SplitWords(char* szText, char** apWords, std::size_t uMax)
{
    std::size_t uCount = 0;
    char* pAt = szText;
    for (;;) {
        while (*pAt == ' ' || *pAt == '\n') {
            ++pAt;
        }
        if (*pAt == '\0') {
            return uCount;
        }
        if (uCount == uMax) {
            return uMax + 1;
        }
        apWords[uCount++] = pAt;
        while (*pAt != '\0' && *pAt != ' ' && *pAt != '\n') {
            ++pAt;
        }
        if (*pAt != '\0') {
            *pAt++ = '\0';
        }
    }
}

// A decimal number that is the whole word and lies within [llLeast, llMost].
bool ReadNumber(const char* szWord, long long llLeast, long long llMost, long long* pllValue)
{
    errno = 0;
    char* pEnd = nullptr;
    const long long llValue = std::strtoll(szWord, &pEnd, 10);
    if (errno != 0 || pEnd == szWord || *pEnd != '\0' || llValue < llLeast || llValue > llMost) {
        return false;
    }
    *pllValue = llValue;
    return true;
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
        if (iWorker == 0) {
            Append(szLine, uSize, "waiting for the worker of an earlier supervisor elsewhere to end, as %s tells",
                   szWorkerLockFile);
        } else {
            Append(szLine, uSize, "waiting for worker PID %d of an earlier supervisor to end", iWorker);
        }
        break;
    case kStopping:
        Append(szLine, uSize, "stopping worker PID %d", iWorker);
        break;
    case kStopped:
        Append(szLine, uSize, "%s", "stopped");
        break;
    case kGaveUp:
        Append(szLine, uSize, "gave up after %d short runs in a row", iMaxShortRuns + 1);
        break;
    case kFailed:
        Append(szLine, uSize, "%s", "failed to launch or wait for a worker");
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
        Append(szLine, uSize, "%s", " after a restart request");
    } else if (state.eLastCause == kAskedToStop) {
        Append(szLine, uSize, "%s", " after a stop request");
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
    constexpr std::size_t uWords = 12;
    char* apWords[uWords] = {};
    if (SplitWords(szText, apWords, uWords) != uWords || std::strcmp(apWords[0], szMagic) != 0 ||
        std::strlen(apWords[1]) >= sizeof pState->szBoot) {
        return false;
    }
    SupervisorState state;
    long long llSupervisor = 0;
    long long llSupervisorStart = 0;
    long long llWorker = 0;
    long long llStarted = 0;
    long long llShortRuns = 0;
    long long llLastValue = 0;
    constexpr long long llMaxId = 0x7fffffff;
    if (!ReadNumber(apWords[2], 1, llMaxId, &llSupervisor) ||
        !ReadNumber(apWords[3], 0, LLONG_MAX, &llSupervisorStart) ||
        !FindWord(apWords[4], aActivities, &state.eActivity) || !ReadNumber(apWords[5], 0, llMaxId, &llWorker) ||
        !ReadNumber(apWords[6], LLONG_MIN, LLONG_MAX, &state.llSinceMs) ||
        !ReadNumber(apWords[7], 0, INT_MAX, &llStarted) || !ReadNumber(apWords[8], 0, INT_MAX, &llShortRuns) ||
        !FindWord(apWords[9], aEnds, &state.eLastEnd) || !ReadNumber(apWords[10], 0, 255, &llLastValue) ||
        !FindWord(apWords[11], aCauses, &state.eLastCause)) {
        return false;
    }
    std::snprintf(state.szBoot, sizeof state.szBoot, "%s", std::strcmp(apWords[1], "-") == 0 ? "" : apWords[1]);
    state.pSupervisor = static_cast<pid_t>(llSupervisor);
    state.ullSupervisorStart = static_cast<unsigned long long>(llSupervisorStart);
    state.pWorker = static_cast<pid_t>(llWorker);
    state.iStarted = static_cast<int>(llStarted);
    state.iShortRuns = static_cast<int>(llShortRuns);
    state.iLastValue = static_cast<int>(llLastValue);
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
