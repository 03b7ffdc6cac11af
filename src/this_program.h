// Which program a process runs.
#pragma once

// Whether `llId` names another live process that runs this very program,
// as /proc names it: an older build that still runs through an upgrade,
// say, whose file the upgrade has replaced since it started.
bool RunsThisProgram(long long llId);
