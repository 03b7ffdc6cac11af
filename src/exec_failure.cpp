/*
 * Turns a failed exec of the worker into a log-ready reason. The plain error text is written first
 * and replaced only when the worker's file can be read, names an interpreter in a #! line or an
 * ELF header, and that interpreter cannot be found by stat. The two parsers only extract a path;
 * the caller checks it.
 */
#include "exec_failure.h"

#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The interpreter that a "#!" line names, into szPath.
bool ScriptInterpreter(const char* aHead, std::size_t uLength, char* szPath, std::size_t uSize)
{
    if (uLength < 3 || aHead[0] != '#' || aHead[1] != '!') {
        return false;
    }
    std::size_t uAt = 2;
    while (uAt < uLength && (aHead[uAt] == ' ' || aHead[uAt] == '\t')) {
        ++uAt;
    }
    std::size_t uOut = 0;
    // Stops at a blank, so arguments are left out: "#! /bin/sh -e" yields "/bin/sh". One byte of
    // szPath is kept for the terminator.
    while (uAt < uLength && aHead[uAt] != ' ' && aHead[uAt] != '\t' && aHead[uAt] != '\n' && uOut + 1 < uSize) {
        szPath[uOut++] = aHead[uAt++];
    }
    szPath[uOut] = '\0';
    return uOut > 0;
}

// The dynamic loader that an ELF program names (PT_INTERP), into szPath.
template <typename Header, typename ProgramHeader>
bool ProgramInterpreter(int iFd, char* szPath, std::size_t uSize)
{
    Header header = {};
    // The loop below steps by sizeof program, so a table with entries of another size would be
    // misread.
    if (pread(iFd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.e_phentsize != sizeof(ProgramHeader)) {
        return false;
    }
    for (unsigned uEntry = 0; uEntry < header.e_phnum; ++uEntry) {
        ProgramHeader program = {};
        const auto llAt = static_cast<off_t>(header.e_phoff + (uEntry * sizeof program));
        if (pread(iFd, &program, sizeof program, llAt) != static_cast<ssize_t>(sizeof program)) {
            return false;
        }
        if (program.p_type != PT_INTERP) {
            continue;
        }
        // The length comes from the file, so it is clipped: a 256-byte buffer takes at most 255
        // bytes and the terminator.
        const std::size_t uWanted = program.p_filesz < uSize ? static_cast<std::size_t>(program.p_filesz) : uSize - 1;
        const ssize_t iRead = pread(iFd, szPath, uWanted, static_cast<off_t>(program.p_offset));
        if (iRead <= 0) {
            return false;
        }
        szPath[iRead] = '\0';
        return szPath[0] != '\0';
    }
    return false;
}

}  // namespace

void DescribeExecFailure(int iError, char* szText, std::size_t uSize)
{
    // Written before any check, so each early return leaves a usable reason.
    std::snprintf(szText, uSize, "%s", std::strerror(iError));
    if (iError != ENOENT) {
        return;
    }
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
    const int iFd = open(szWorkerPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0) {
        return;
    }
    char aHead[256];
    const ssize_t iRead = pread(iFd, aHead, sizeof aHead, 0);
    const auto uRead = iRead > 0 ? static_cast<std::size_t>(iRead) : 0;
    char szInterpreter[256] = {};
    const char* szWhat = nullptr;
    if (ScriptInterpreter(aHead, uRead, szInterpreter, sizeof szInterpreter)) {
        szWhat = "interpreter";
    } else if (uRead > EI_CLASS && std::memcmp(aHead, ELFMAG, SELFMAG) == 0) {
        const bool bFound = aHead[EI_CLASS] == ELFCLASS64
                                ? ProgramInterpreter<Elf64_Ehdr, Elf64_Phdr>(iFd, szInterpreter, sizeof szInterpreter)
                                : ProgramInterpreter<Elf32_Ehdr, Elf32_Phdr>(iFd, szInterpreter, sizeof szInterpreter);
        szWhat = bFound ? "program interpreter" : nullptr;
    }
    close(iFd);
    struct stat interpreter = {};
    // The errno printed is this stat's, not exec's; an interpreter that exists leaves the plain
    // text standing.
    if (szWhat != nullptr && stat(szInterpreter, &interpreter) != 0) {
        std::snprintf(szText, uSize, "%s %s: %s", szWhat, szInterpreter, std::strerror(errno));
    }
}
