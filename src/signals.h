// Stop and restart requests: the state shared between the supervision loop
// and SignalHandler, and the signal masks around the worker's start and
// reaping.
#pragma once

#include <csignal>

// Set by SIGINT and SIGTERM, cleared by SIGHUP; read at the top of every pass.
extern volatile std::sig_atomic_t bStop;

// Id of the current worker, or 0 while there is none.
extern volatile std::sig_atomic_t pQueue;

// Set once the current worker has been sent a SIGINT, whether or not it
// could hear it; cleared by the loop when it names a new worker in pQueue.
// Read by the loop once the worker is reaped: a worker that was sent one,
// with no stop pending, ended for a restart, however it ended.
extern volatile std::sig_atomic_t bSent;

// Set once the current worker has been sent a SIGINT that it did not throw
// away (it did not ignore it); a restart sends no other. bAskedBehindMask
// tells that the worker's mask held that SIGINT back, so that it may still
// be thrown away. Both cleared by the loop with bSent.
extern volatile std::sig_atomic_t bAsked;
extern volatile std::sig_atomic_t bAskedBehindMask;

// A pidfd of the worker that pQueue names where it is not ours to wait for
// (the worker of a supervisor that was killed, which the next one waits
// for), through which SIGINT is sent: its id may go to another process
// once it has ended, and no wait of ours would tell. -1 otherwise.
extern volatile std::sig_atomic_t iQueuePidFd;

void SignalHandler(int iSignal);

// While the SIGINT last sent waits behind the worker's mask, the worker may
// still throw it away, by setting SIGINT ignored: this looks at it, and
// once it no longer waits, takes it for heard unless the worker ignores
// SIGINT then. SIGALRM calls it every 20 ms for as long as the SIGINT waits
// (an ask that finds it held back starts that pace, and a look that finds
// nothing to look at ends it), a restart request too. Called with the
// control signals and SIGALRM blocked.
void WatchSigintBehindMask();

// Called once pQueue no longer names the worker: the looks at its SIGINT
// end. Makes no call where none runs.
void StopWatchingSigint();

// Asks the worker that pQueue names to end, as a request does: one SIGINT,
// which sets bAsked only if the worker could hear it. Called with the
// control signals blocked.
void AskWorkerToEnd();

// Installs SignalHandler for SIGINT, SIGHUP and SIGTERM, and unblocks
// them; and for SIGALRM, which paces the looks, and blocks it with SIGCHLD,
// set to its default whatever the launcher inherited: the wait for a
// worker takes both.
void InstallSignalHandlers();

// The mask that each worker starts with: the one that the supervisor was
// started with, without the control signals, which it never holds back.
void WorkerSignalMask(sigset_t* pMask);

// The mask within the waits for an earlier worker: requests and the looks
// let in.
void WaitSignalMask(sigset_t* pMask);

// What the wait for a worker takes, all held back: requests, the looks and
// the worker's end.
void WorkerEndSignals(sigset_t* pSet);

// Holds SIGINT, SIGHUP and SIGTERM back while pQueue changes, and across
// the supervisor's fork; *pPrevious, if given, receives the mask before.
void BlockControlSignals(sigset_t* pPrevious = nullptr);
void UnblockControlSignals();

// Called with the control signals blocked: requests that are held back are
// handled now, and the signals stay blocked. Makes one call where none is.
void TakePendingRequests();

// Takes SIGINT, SIGHUP and SIGTERM out of `pMask`: the mask that a worker
// starts with, or that lets requests in during a wait.
void WithoutControlSignals(sigset_t* pMask);
