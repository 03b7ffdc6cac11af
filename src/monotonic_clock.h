// Time that no setting of the wall clock can step.
#pragma once

// Milliseconds on the monotonic clock, from an arbitrary start.
long long MonotonicMs();
