#include "supervisor_state.h"

#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr const char szMagic[] = "zevuzizu-state-2";

constexpr const char* aActivities[] = {"running", "pausing", "waiting", "stopping", "stopped", "gave-up", "failed"};
constexpr const char* aEnds[] = {"none", "exit", "signal"};
constexpr const char* aCauses[] = {"unasked", "restart", "stop"};
constexpr const char* aPendings[] = {"none", "stop", "restart"};
// One letter of each, in the record's ends.
constexpr char aEndLetters[] = {'n', 'e', 's'};
constexpr char aCauseLetters[] = {'u', 'r', 's'};

// The fields' widths, in the order laid out; each is followed by a space.
constexpr std::size_t uBootWidth = 36;
constexpr std::size_t uIdWidth = 10;
constexpr std::size_t uStartWidth = 20;
constexpr std::size_t uActivityWidth = 9;
constexpr std::size_t uCountWidth = 10;
constexpr std::size_t uPendingWidth = 7;
constexpr std::size_t uErrorWidth = 5;
constexpr std::size_t uWallWidth = 12;
constexpr std::size_t uValueWidth = 3;
constexpr std::size_t uRunWidth = 12;

// Where the activity and its moment lie, which a signal handler sets.
constexpr std::size_t uActivityAt = (sizeof szMagic - 1) + 1 + uBootWidth + 1 + uIdWidth + 1 + uStartWidth + 1;
constexpr std::size_t uSinceAt = uActivityAt + uActivityWidth + 1 + uIdWidth + 1;
constexpr std::size_t uSinceWidth = 20;
// One end's width in the record, its separators among it.
constexpr std::size_t uEndWidth = (uWallWidth + 1) + 2 + (uValueWidth + 1) + (uRunWidth + 1) + 2;

// The words of a field of `uWidth`, each padded to it with spaces and
// followed by the space after the field: a field is laid out by one copy.
template <std::size_t uWidth, std::size_t uCount>
struct PaddedWords {
    char aWords[uCount][uWidth + 1];
};

template <std::size_t uWidth, std::size_t uCount>
constexpr PaddedWords<uWidth, uCount> Padded(const char* const (&aWords)[uCount])
{
    PaddedWords<uWidth, uCount> padded = {};
    for (std::size_t u = 0; u < uCount; ++u) {
        std::size_t uAt = 0;
        for (; aWords[u][uAt] != '\0'; ++uAt) {
            padded.aWords[u][uAt] = aWords[u][uAt];
        }
        for (; uAt <= uWidth; ++uAt) {
            padded.aWords[u][uAt] = ' ';
        }
    }
    return padded;
}

constexpr auto paddedActivities = Padded<uActivityWidth>(aActivities);
constexpr auto paddedPendings = Padded<uPendingWidth>(aPendings);

// Lays out a text at *ppAt, padded to its width, followed by a space.
void PutText(char** ppAt, const char* szText, std::size_t uWidth)
{
    char* pAt = *ppAt;
    std::size_t u = 0;
    for (; szText[u] != '\0' && u < uWidth; ++u) {
        pAt[u] = szText[u];
    }
    for (; u < uWidth; ++u) {
        pAt[u] = ' ';
    }
    pAt[uWidth] = ' ';
    *ppAt = pAt + uWidth + 1;
}

// Lays out numbers one after the other at *ppAt, each in its width and
// followed by a space. Its callers share one copy of it, as of
// WriteDigits: a restart finds the code cold, and fetches each once.
[[gnu::hot, gnu::noinline]] void PutNumbers(char** ppAt, const unsigned long long* aValues,
                                            const unsigned char* aWidths, std::size_t uCount)
{
    char* pAt = *ppAt;
    for (std::size_t u = 0; u < uCount; ++u) {
        WriteDigits(pAt, aWidths[u], aValues[u]);
        pAt[aWidths[u]] = ' ';
        pAt += aWidths[u] + 1;
    }
    *ppAt = pAt;
}

// An end, `WALL.K.VAL.RUN.C` and a space, at pAt.
[[gnu::hot]] void PutEnd(char* pAt, const EndRecord& end)
{
    constexpr std::size_t uLetterAt = uWallWidth + 1;
    constexpr std::size_t uValueAt = uLetterAt + 2;
    constexpr std::size_t uRunAt = uValueAt + uValueWidth + 1;
    constexpr std::size_t uCauseAt = uRunAt + uRunWidth + 1;
    WriteDigits(pAt, uWallWidth, static_cast<unsigned long long>(end.llWallSeconds > 0 ? end.llWallSeconds : 0));
    pAt[uLetterAt - 1] = '.';
    pAt[uLetterAt] = aEndLetters[end.eEnd];
    pAt[uValueAt - 1] = '.';
    WriteDigits(pAt + uValueAt, uValueWidth, static_cast<unsigned long long>(end.iValue));
    pAt[uRunAt - 1] = '.';
    WriteDigits(pAt + uRunAt, uRunWidth, static_cast<unsigned long long>(end.llRunMs > 0 ? end.llRunMs : 0));
    pAt[uCauseAt - 1] = '.';
    pAt[uCauseAt] = aCauseLetters[end.eCause];
    pAt[uCauseAt + 1] = ' ';
}

[[gnu::hot]] unsigned long long Count(int iValue)
{
    return static_cast<unsigned long long>(iValue > 0 ? iValue : 0);
}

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

template <typename Enum, std::size_t uCount>
bool FindLetter(char c, const char (&aLetters)[uCount], Enum* pValue)
{
    for (std::size_t u = 0; u < uCount; ++u) {
        if (aLetters[u] == c) {
            *pValue = static_cast<Enum>(u);
            return true;
        }
    }
    return false;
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

// A decimal number that is the whole word (up to `cEnd`) and lies within
// [llLeast, llMost]; *ppEnd, if given, receives where it ends.
bool ReadNumber(const char* szWord, long long llLeast, long long llMost, long long* pllValue, char cEnd = '\0',
                const char** ppEnd = nullptr)
{
    errno = 0;
    char* pEnd = nullptr;
    const long long llValue = std::strtoll(szWord, &pEnd, 10);
    if (errno != 0 || pEnd == szWord || *pEnd != cEnd || llValue < llLeast || llValue > llMost) {
        return false;
    }
    *pllValue = llValue;
    if (ppEnd != nullptr) {
        *ppEnd = pEnd;
    }
    return true;
}

bool ReadEnd(const char* szWord, EndRecord* pEnd)
{
    long long llWall = 0;
    long long llValue = 0;
    long long llRun = 0;
    const char* pAt = szWord;
    if (!ReadNumber(pAt, 0, LLONG_MAX, &llWall, '.', &pAt) || !FindLetter(pAt[1], aEndLetters, &pEnd->eEnd) ||
        pAt[2] != '.' || !ReadNumber(pAt + 3, 0, 255, &llValue, '.', &pAt) ||
        !ReadNumber(pAt + 1, 0, LLONG_MAX, &llRun, '.', &pAt) || !FindLetter(pAt[1], aCauseLetters, &pEnd->eCause) ||
        pAt[2] != '\0') {
        return false;
    }
    pEnd->llWallSeconds = llWall;
    pEnd->iValue = static_cast<int>(llValue);
    pEnd->llRunMs = llRun;
    return true;
}

long long Seconds(long long llFromMs, long long llToMs)
{
    return llToMs > llFromMs ? (llToMs - llFromMs) / 1000 : 0;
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

void DescribeActivity(const SupervisorState& state, long long llNowMs, bool bLeft, char* szLine, std::size_t uSize)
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
        if (state.iLaunchError != 0) {
            Append(szLine, uSize, "failed to launch a worker (%s)", std::strerror(state.iLaunchError));
        } else {
            Append(szLine, uSize, "%s", "failed to launch or wait for a worker");
        }
        break;
    }
    if (llNowMs < 0) {
        return;
    }
    if (HasEnded(state.eActivity)) {
        Append(szLine, uSize, " %lld s ago", Seconds(state.llSinceMs, llNowMs));
        return;
    }
    if (bLeft) {
        Append(szLine, uSize, ", begun %lld s ago", Seconds(state.llSinceMs, llNowMs));
        return;
    }
    Append(szLine, uSize, ", for %lld s", Seconds(state.llSinceMs, llNowMs));
    if (state.eActivity == kPausing && state.ePending != kNothingPending) {
        const long long llDueMs = state.llSinceMs + (static_cast<long long>(uPauseSeconds) * 1000);
        Append(szLine, uSize, ", then the %s that waits for it, in %lld s",
               state.ePending == kStopPending ? "stop" : "restart", Seconds(llNowMs, llDueMs + 999));
    }
}

void DescribeLastEnd(const SupervisorState& state, char* szLine, std::size_t uSize)
{
    if (state.iEnds == 0) {
        return;
    }
    const EndRecord& last = state.aEnds[0];
    if (last.eEnd == kExited) {
        Append(szLine, uSize, "; the last one exited with status %d", last.iValue);
    } else if (last.eEnd == kKilled) {
        const char* szName = sigabbrev_np(last.iValue);
        Append(szLine, uSize, "; the last one was killed by signal %d (SIG%s)", last.iValue,
               szName != nullptr ? szName : "?");
    } else {
        return;
    }
    if (last.eCause == kAskedToRestart) {
        Append(szLine, uSize, "%s", " after a restart request");
    } else if (last.eCause == kAskedToStop) {
        Append(szLine, uSize, "%s", " after a stop request");
    }
}

}  // namespace

namespace {

constexpr std::size_t uCheckAt = uStateRecordSize - 9;
// The check covers the bytes before the space that precedes it.
constexpr std::size_t uChecked = uCheckAt - 1;

// Fletcher's check: two running sums, so that bytes of two records mixed
// give another value.
struct CheckSums {
    unsigned long ulFirst = 0;
    unsigned long ulSecond = 0;
};

// Adds the bytes [uFrom, uTo) of a record to the sums. They are summed
// eight bytes at a time, each block adding to the second sum the first as
// it was before the block eight times over and each byte as many times as
// the running sums after it in the block: the same sums, without a chain
// of two dependent additions a byte.
[[gnu::hot]] void AddBytes(const char* aRecord, std::size_t uFrom, std::size_t uTo, CheckSums* pSums)
{
    const auto* pByte = reinterpret_cast<const unsigned char*>(aRecord);
    unsigned long ulFirst = pSums->ulFirst;
    unsigned long ulSecond = pSums->ulSecond;
    std::size_t u = uFrom;
    for (; u + 8 <= uTo; u += 8) {
        const unsigned char* p = pByte + u;
        ulSecond += (8 * ulFirst) + (8UL * p[0]) + (7UL * p[1]) + (6UL * p[2]) + (5UL * p[3]) + (4UL * p[4]) +
                    (3UL * p[5]) + (2UL * p[6]) + p[7];
        ulFirst += static_cast<unsigned long>(p[0]) + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
    }
    for (; u < uTo; ++u) {
        ulFirst += pByte[u];
        ulSecond += ulFirst;
    }
    pSums->ulFirst = ulFirst;
    pSums->ulSecond = ulSecond;
}

// Adds uCount spaces, as AddBytes would, without reading them: each adds
// a space to the first sum and the first, so grown, to the second.
[[gnu::hot]] void AddSpaces(std::size_t uCount, CheckSums* pSums)
{
    pSums->ulSecond += (uCount * pSums->ulFirst) + (' ' * uCount * (uCount + 1) / 2);
    pSums->ulFirst += ' ' * uCount;
}

// Puts the check of those sums, and the newline, at the record's end.
[[gnu::hot]] void PutCheck(const CheckSums& sums, char (&aRecord)[uStateRecordSize])
{
    constexpr char aHex[] = "0123456789abcdef";
    unsigned long ulCheck = ((sums.ulSecond & 0xffffUL) << 16) | (sums.ulFirst & 0xffffUL);
    aRecord[uChecked] = ' ';
    for (std::size_t u = 8; u > 0; --u) {
        aRecord[uCheckAt + u - 1] = aHex[ulCheck & 0xfUL];
        ulCheck >>= 4;
    }
    aRecord[uStateRecordSize - 1] = '\n';
}

}  // namespace

void SealStateRecord(char (&aRecord)[uStateRecordSize])
{
    CheckSums sums;
    AddBytes(aRecord, 0, uChecked, &sums);
    PutCheck(sums, aRecord);
}

void MarkStopping(const char (&aRecord)[uStateRecordSize], unsigned long long ullNowMs,
                  char (&aStopping)[uStateRecordSize])
{
    for (std::size_t u = 0; u < uStateRecordSize; ++u) {
        aStopping[u] = aRecord[u];
    }
    std::memcpy(aStopping + uActivityAt, paddedActivities.aWords[kStopping], uActivityWidth);
    WriteDigits(aStopping + uSinceAt, uSinceWidth, ullNowMs);
    SealStateRecord(aStopping);
}

[[gnu::hot, gnu::noinline]] void WriteDigits(char* pAt, std::size_t uWidth, unsigned long long ullValue)
{
    // One loop to the field's start: the zeros that pad it come from the
    // same division, where a loop of its own would become a call.
    for (std::size_t u = uWidth; u > 0; --u) {
        pAt[u - 1] = static_cast<char>('0' + (ullValue % 10));
        ullValue /= 10;
    }
}

namespace {

// How many of the ends noted the record holds.
[[gnu::hot]] int EndsLaidOut(const SupervisorState& state)
{
    return state.iEnds < iEndsKept ? state.iEnds : iEndsKept;
}

// The fields from the activity to the number of ends kept, at *ppAt: a
// few copies and one loop, which is all that a restart runs of it.
[[gnu::hot]] void PutActivityAndCounts(const SupervisorState& state, char** ppAt)
{
    std::memcpy(*ppAt, paddedActivities.aWords[state.eActivity], uActivityWidth + 1);
    *ppAt += uActivityWidth + 1;
    const auto ullSince = static_cast<unsigned long long>(state.llSinceMs > 0 ? state.llSinceMs : 0);
    const unsigned long long aOfTheWorker[] = {static_cast<unsigned long long>(state.pWorker), ullSince,
                                               Count(state.iStarted), Count(state.iShortRuns)};
    static constexpr unsigned char aOfTheWorkerWidths[] = {uIdWidth, uSinceWidth, uCountWidth, uCountWidth};
    PutNumbers(ppAt, aOfTheWorker, aOfTheWorkerWidths, std::size(aOfTheWorker));
    std::memcpy(*ppAt, paddedPendings.aWords[state.ePending], uPendingWidth + 1);
    *ppAt += uPendingWidth + 1;
    const unsigned long long aCounts[] = {Count(state.iLaunchError),     Count(state.iExitedWithZero),
                                          Count(state.iExitedOtherwise), Count(state.iKilled),
                                          Count(state.iAsked),           Count(EndsLaidOut(state))};
    static constexpr unsigned char aCountsWidths[] = {uErrorWidth, uCountWidth, uCountWidth,
                                                      uCountWidth, uCountWidth, 1};
    PutNumbers(ppAt, aCounts, aCountsWidths, std::size(aCounts));
}

}  // namespace

void FormatStateRecord(const SupervisorState& state, char (&aRecord)[uStateRecordSize])
{
    char* pAt = aRecord;
    PutText(&pAt, szMagic, sizeof szMagic - 1);
    PutText(&pAt, state.szBoot[0] != '\0' ? state.szBoot : "-", uBootWidth);
    const unsigned long long aSupervisor[] = {static_cast<unsigned long long>(state.pSupervisor),
                                              state.ullSupervisorStart};
    static constexpr unsigned char aSupervisorWidths[] = {uIdWidth, uStartWidth};
    PutNumbers(&pAt, aSupervisor, aSupervisorWidths, std::size(aSupervisor));
    PutActivityAndCounts(state, &pAt);
    const int iEnds = EndsLaidOut(state);
    for (int i = 0; i < iEnds; ++i, pAt += uEndWidth) {
        PutEnd(pAt, state.aEnds[i]);
    }
    // A fixed size: each write replaces the whole record.
    for (; pAt < aRecord + sizeof aRecord; ++pAt) {
        *pAt = ' ';
    }
    SealStateRecord(aRecord);
}

[[gnu::hot]] void RelayStateRecord(const SupervisorState& state, bool bNewEnd, char (&aRecord)[uStateRecordSize])
{
    char* pAt = aRecord + uActivityAt;
    PutActivityAndCounts(state, &pAt);
    if (bNewEnd) {
        // The ends laid out move one place down, the oldest beyond the
        // kept ones out. Where fewer were kept, padding moves over padding:
        // the size is fixed, and the copy is made in place of a call.
        char aMoved[(iEndsKept - 1) * uEndWidth];
        std::memcpy(aMoved, pAt, sizeof aMoved);
        std::memcpy(pAt + uEndWidth, aMoved, sizeof aMoved);
        PutEnd(pAt, state.aEnds[0]);
    }
    // All after the ends is padding: it is checked unread.
    const auto uPaddingAt = static_cast<std::size_t>(pAt - aRecord) +
                            (static_cast<std::size_t>(EndsLaidOut(state)) * uEndWidth);
    CheckSums sums;
    AddBytes(aRecord, 0, uPaddingAt, &sums);
    AddSpaces(uChecked - uPaddingAt, &sums);
    PutCheck(sums, aRecord);
}

bool ParseStateRecord(const char* aText, std::size_t uLength, SupervisorState* pState)
{
    if (uLength != uStateRecordSize || aText[uLength - 1] != '\n') {
        return false;
    }
    char aSealed[uStateRecordSize];
    std::memcpy(aSealed, aText, uLength);
    SealStateRecord(aSealed);
    if (std::memcmp(aSealed, aText, uLength) != 0) {
        return false;
    }
    char szText[uStateRecordSize + 1];
    std::memcpy(szText, aText, uCheckAt - 1);
    szText[uCheckAt - 1] = '\0';
    constexpr std::size_t uFixed = 16;
    constexpr std::size_t uWords = uFixed + iEndsKept;
    char* apWords[uWords] = {};
    const std::size_t uCount = SplitWords(szText, apWords, uWords);
    if (uCount < uFixed || uCount > uWords || std::strcmp(apWords[0], szMagic) != 0 ||
        std::strlen(apWords[1]) >= sizeof pState->szBoot) {
        return false;
    }
    SupervisorState state;
    long long aValues[16] = {};
    constexpr long long llMaxId = 0x7fffffff;
    if (!ReadNumber(apWords[2], 1, llMaxId, &aValues[2]) || !ReadNumber(apWords[3], 0, LLONG_MAX, &aValues[3]) ||
        !FindWord(apWords[4], aActivities, &state.eActivity) || !ReadNumber(apWords[5], 0, llMaxId, &aValues[5]) ||
        !ReadNumber(apWords[6], 0, LLONG_MAX, &aValues[6]) || !ReadNumber(apWords[7], 0, INT_MAX, &aValues[7]) ||
        !ReadNumber(apWords[8], 0, INT_MAX, &aValues[8]) || !FindWord(apWords[9], aPendings, &state.ePending) ||
        !ReadNumber(apWords[10], 0, 99999, &aValues[10]) || !ReadNumber(apWords[11], 0, INT_MAX, &aValues[11]) ||
        !ReadNumber(apWords[12], 0, INT_MAX, &aValues[12]) || !ReadNumber(apWords[13], 0, INT_MAX, &aValues[13]) ||
        !ReadNumber(apWords[14], 0, INT_MAX, &aValues[14]) || !ReadNumber(apWords[15], 0, iEndsKept, &aValues[15]) ||
        uCount != uFixed + static_cast<std::size_t>(aValues[15])) {
        return false;
    }
    for (std::size_t u = 0; u < static_cast<std::size_t>(aValues[15]); ++u) {
        if (!ReadEnd(apWords[uFixed + u], &state.aEnds[u])) {
            return false;
        }
    }
    std::snprintf(state.szBoot, sizeof state.szBoot, "%s", std::strcmp(apWords[1], "-") == 0 ? "" : apWords[1]);
    state.pSupervisor = static_cast<pid_t>(aValues[2]);
    state.ullSupervisorStart = static_cast<unsigned long long>(aValues[3]);
    state.pWorker = static_cast<pid_t>(aValues[5]);
    state.llSinceMs = aValues[6];
    state.iStarted = static_cast<int>(aValues[7]);
    state.iShortRuns = static_cast<int>(aValues[8]);
    state.iLaunchError = static_cast<int>(aValues[10]);
    state.iExitedWithZero = static_cast<int>(aValues[11]);
    state.iExitedOtherwise = static_cast<int>(aValues[12]);
    state.iKilled = static_cast<int>(aValues[13]);
    state.iAsked = static_cast<int>(aValues[14]);
    state.iEnds = static_cast<int>(aValues[15]);
    *pState = state;
    return true;
}

bool HasEnded(SupervisorActivity eActivity)
{
    return eActivity == kStopped || eActivity == kGaveUp || eActivity == kFailed;
}

[[gnu::hot]] void NoteEnd(SupervisorState* pState, WorkerEnd eEnd, int iValue, EndCause eCause, long long llRunMs,
             long long llWallSeconds)
{
    for (int i = iEndsKept - 1; i > 0; --i) {
        pState->aEnds[i] = pState->aEnds[i - 1];
    }
    pState->aEnds[0] = {llWallSeconds, eEnd, iValue, llRunMs, eCause};
    if (pState->iEnds < iEndsKept) {
        ++pState->iEnds;
    }
    if (eEnd == kKilled) {
        ++pState->iKilled;
    } else if (iValue == 0) {
        ++pState->iExitedWithZero;
    } else {
        ++pState->iExitedOtherwise;
    }
    if (eCause != kUnasked) {
        ++pState->iAsked;
    }
}

void DescribeState(const SupervisorState& state, long long llNowMs, char* szLine, std::size_t uSize, bool bLeft)
{
    if (uSize == 0) {
        return;
    }
    szLine[0] = '\0';
    DescribeActivity(state, llNowMs, bLeft, szLine, uSize);
    Append(szLine, uSize, "; %d %s started, %d short %s in a row", state.iStarted,
           state.iStarted == 1 ? "worker" : "workers", state.iShortRuns, state.iShortRuns == 1 ? "run" : "runs");
    DescribeLastEnd(state, szLine, uSize);
}

const char* ActivityWord(SupervisorActivity eActivity)
{
    return aActivities[eActivity];
}

const char* EndWord(WorkerEnd eEnd)
{
    return aEnds[eEnd];
}

const char* CauseWord(EndCause eCause)
{
    return aCauses[eCause];
}

const char* PendingWord(PendingRequest ePending)
{
    return aPendings[ePending];
}
