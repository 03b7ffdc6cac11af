// Whether this process runs in the machine's own PID namespace, or in one
// below it (a container's): there the kernel's lock table leaves out the
// locks of processes outside it, and a first process may end the whole
// namespace.
#pragma once

#include "answer.h"

Answer InTheMachinesPidNamespace();
