// Telling the service manager that started us (systemd, through the socket
// that NOTIFY_SOCKET names) what the supervisor is doing, for its status
// display. Where no service manager listens, every call does nothing.
#pragma once

#include <cstddef>

// Takes the socket's address out of the environment, which every worker
// inherits (a worker must not speak for the supervisor), and, with
// `bSpeak`, connects to it. Called once, by the launcher, before its fork.
// A launcher that stays is the service's main process itself, and neither
// it nor its supervisor speaks.
void TakeServiceManagerSocket(bool bSpeak);

// Sends one notification. Never blocks: one that the service manager does
// not take at once is dropped. Safe in a signal handler.
void TellServiceManager(const char* aMessage, std::size_t uLength);

// Whether a service manager listens.
bool ServiceManagerListens();
