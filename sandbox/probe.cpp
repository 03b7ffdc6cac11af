// Makes one sandbox, as each test does, and says why it cannot where it
// cannot: a run of the tests that would only skip must fail with that
// reason instead.
#include "sandbox.h"

#include <cstdio>

int main()
{
    const std::string failure = harness::PrepareSandbox();
    if (!failure.empty()) {
        std::printf("no private namespace for the sandbox: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
