#include "worker_record.h"

#include "config.h"
#include "plain_file.h"
#include "status_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Reads up to `uSize - 1` bytes of `szPath`, terminated. Returns the length,
// or -1.
ssize_t ReadSmallFile(const char* szPath, char* szText, std::size_t uSize)
{
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return -1;
    }
    std::size_t uLength = 0;
    for (ssize_t iRead = 1; iRead > 0 && uLength < uSize - 1;) {
        iRead = read(iFd, szText + uLength, uSize - 1 - uLength);
        if (iRead < 0 && errno == EINTR) {
            iRead = 1;
            continue;
        }
        if (iRead > 0) {
            uLength += static_cast<std::size_t>(iRead);
        }
    }
    close(iFd);
    szText[uLength] = '\0';
    return static_cast<ssize_t>(uLength);
}

}  // namespace

void ReadBootId(char (&szBoot)[40])
{
    szBoot[0] = '\0';
    if (ReadSmallFile("/proc/sys/kernel/random/boot_id", szBoot, sizeof szBoot) <= 0) {
        szBoot[0] = '\0';
        return;
    }
    // One word: the id without its newline.
    for (char* pAt = szBoot; *pAt != '\0'; ++pAt) {
        if (*pAt == '\n' || *pAt == ' ') {
            *pAt = '\0';
            break;
        }
    }
}

// Called in a new process before its exec (see worker_start.cpp): no
// sanitizer state may be kept for its stack.
__attribute__((no_sanitize("address"))) unsigned long long StartTimeInStat(const char* szStat, std::size_t uLength,
                                                                            bool* pbLeaderEnded)
{
    // The command name, field 2, is in parentheses and may hold anything,
    // parentheses and spaces included: the fields that follow begin after
    // the last ')'.
    std::size_t uAt = uLength;
    while (uAt > 0 && szStat[uAt - 1] != ')') {
        --uAt;
    }
    if (uAt == 0) {
        return 0;
    }
    // Field 3 is the state, field 22 the start time.
    int iField = 2;
    unsigned long long ullStart = 0;
    bool bDigits = false;
    for (; uAt < uLength; ++uAt) {
        const char c = szStat[uAt];
        if (c == ' ') {
            if (iField == 22) {
                break;
            }
            ++iField;
            continue;
        }
        if (iField == 3 && (c == 'Z' || c == 'X')) {
            if (pbLeaderEnded == nullptr) {
                return 0;
            }
            *pbLeaderEnded = true;
        }
        if (iField == 22) {
            if (c < '0' || c > '9') {
                return 0;
            }
            ullStart = ullStart * 10 + static_cast<unsigned long long>(c - '0');
            bDigits = true;
        }
    }
    return bDigits ? ullStart : 0;
}

__attribute__((no_sanitize("address"))) void FormatWorkerRecord(const char* szBoot, pid_t pWorker, unsigned long long ullStart,
                        char (&aRecord)[uWorkerRecordSize])
{
    for (char& c : aRecord) {
        c = ' ';
    }
    aRecord[uWorkerRecordSize - 1] = '\n';
    std::size_t uAt = 0;
    for (; szBoot[uAt] != '\0' && uAt < 39; ++uAt) {
        aRecord[uAt] = szBoot[uAt];
    }
    if (uAt == 0) {
        aRecord[uAt++] = '-';
    }
    const unsigned long long aValues[] = {static_cast<unsigned long long>(pWorker), ullStart};
    for (unsigned long long ullValue : aValues) {
        char aDigits[20];
        std::size_t uDigits = 0;
        do {
            aDigits[uDigits++] = static_cast<char>('0' + (ullValue % 10));
            ullValue /= 10;
        } while (ullValue != 0);
        ++uAt;
        while (uDigits > 0) {
            aRecord[uAt++] = aDigits[--uDigits];
        }
    }
}

bool ReadWorkerRecord(int iFd, WorkerRecord* pRecord)
{
    char szText[uWorkerRecordSize + 1];
    const ssize_t iRead = pread(iFd, szText, uWorkerRecordSize, 0);
    if (iRead <= 0) {
        return false;
    }
    szText[iRead] = '\0';
    // The boot's id, a word; then the two numbers.
    const std::size_t uBoot = std::strcspn(szText, " \n");
    if (uBoot == 0 || uBoot >= sizeof pRecord->szBoot || szText[uBoot] != ' ') {
        return false;
    }
    char* pEnd = nullptr;
    errno = 0;
    const long long llWorker = std::strtoll(szText + uBoot, &pEnd, 10);
    const unsigned long long ullStart = std::strtoull(pEnd, &pEnd, 10);
    if (errno != 0 || llWorker <= 0 || llWorker > 0x7fffffffLL || ullStart == 0 || (*pEnd != ' ' && *pEnd != '\n')) {
        return false;
    }
    std::memcpy(pRecord->szBoot, szText, uBoot);
    pRecord->szBoot[uBoot] = '\0';
    pRecord->pWorker = static_cast<pid_t>(llWorker);
    pRecord->ullStart = ullStart;
    return true;
}

namespace {

// Takes the count off a "Threads:" line into the long that `pContext` names.
void TakeThreadCount(const char* szLine, void* pContext)
{
    if (std::strncmp(szLine, "Threads:", sizeof "Threads:" - 1) == 0) {
        *static_cast<long*>(pContext) = std::strtol(szLine + sizeof "Threads:" - 1, nullptr, 10);
    }
}

// The "Threads:" count of /proc/PID/status: the threads of the process that
// have not yet ended, with a leader that has ended but waits to be reaped.
// It follows the Groups: line, which runs to kilobytes for a process with
// hundreds of supplementary groups.
long ThreadCount(pid_t pProcess)
{
    long lThreads = 0;
    ReadStatusLines(pProcess, TakeThreadCount, &lThreads);
    return lThreads;
}

}  // namespace

int OpenRecordFile(const char** pszReason)
{
    return OpenPrivateFile(szRecordFile, pszReason);
}

namespace {

// Whether `iFd` holds a record whose worker still runs, read into *pRecord,
// with a pidfd of it into *piPidFd (-1 where none can be had or it is not
// running); kCannotTell where it holds no record.
Answer RecordInFileRuns(int iFd, WorkerRecord* pRecord, int* piPidFd)
{
    *piPidFd = -1;
    if (iFd < 0 || !ReadWorkerRecord(iFd, pRecord)) {
        return kCannotTell;
    }
    // Opened before the record is checked: from then on it names this one
    // process, whatever takes its id later.
    *piPidFd = static_cast<int>(syscall(SYS_pidfd_open, pRecord->pWorker, 0));
    if (RecordedWorkerRuns(*pRecord)) {
        return kYes;
    }
    if (*piPidFd >= 0) {
        close(*piPidFd);
    }
    *piPidFd = -1;
    return kNo;
}

}  // namespace

Answer FindRunningRecordedWorker(const RecordFiles& files, WorkerRecord* pRecord, int* piPidFd)
{
    Answer eFound = kCannotTell;
    for (const int iFd : files.aFd) {
        const Answer eCopy = RecordInFileRuns(iFd, pRecord, piPidFd);
        if (eCopy == kYes) {
            return kYes;
        }
        if (eCopy == kNo) {
            eFound = kNo;
        }
    }
    return eFound;
}

Answer FindRunningWorkerRecordedInRun(WorkerRecord* pRecord, int* piPidFd)
{
    RecordFiles files;
    const char* aszPaths[] = {szLockFile, szRecordFile};
    for (int i = 0; i < 2; ++i) {
        struct stat status = {};
        const char* szReason = nullptr;
        files.aFd[i] = OpenPlainFile(aszPaths[i], O_RDONLY, 0, &status, &szReason);
    }
    const Answer eFound = FindRunningRecordedWorker(files, pRecord, piPidFd);
    for (const int iFd : files.aFd) {
        if (iFd >= 0) {
            close(iFd);
        }
    }
    return eFound;
}

bool RecordedWorkerRuns(const WorkerRecord& record)
{
    char szBoot[40];
    ReadBootId(szBoot);
    if (szBoot[0] == '\0' || std::strcmp(szBoot, record.szBoot) != 0) {
        return false;
    }
    char szPath[32];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/stat", static_cast<int>(record.pWorker));
    char szStat[1024];
    const ssize_t iLength = ReadSmallFile(szPath, szStat, sizeof szStat);
    bool bLeaderEnded = false;
    if (iLength <= 0 || StartTimeInStat(szStat, static_cast<std::size_t>(iLength), &bLeaderEnded) != record.ullStart) {
        return false;
    }
    // A server whose main thread has returned while others serve on runs
    // until its last thread ends: its leader, ended, is counted with them.
    return !bLeaderEnded || ThreadCount(record.pWorker) > 1;
}

unsigned long long ProcessStartTime(pid_t pProcess)
{
    char szPath[32];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/stat", static_cast<int>(pProcess));
    char szStat[1024];
    const ssize_t iLength = ReadSmallFile(szPath, szStat, sizeof szStat);
    return iLength > 0 ? StartTimeInStat(szStat, static_cast<std::size_t>(iLength)) : 0;
}
