// Why the server could not be executed, in words that name what is
// missing: exec reports "No such file or directory" as well for a file that
// is there, whose interpreter is not (its #! line's, or the dynamic loader
// that a program names).
#pragma once

#include <cstddef>

// Writes the reason for exec's `iError` on the worker's executable into
// `szText`, without the path itself.
void DescribeExecFailure(int iError, char* szText, std::size_t uSize);
