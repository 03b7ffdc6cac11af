// The supervision loop: one worker at a time, restarted under the pacing
// and give-up rules, until a stop request or a failure ends it.
#pragma once

// Runs until the supervisor must exit, and returns its exit status: 0 for a
// stop, 1 for a failure, each already logged. Returns only while no worker
// is alive.
int SuperviseWorkers();
