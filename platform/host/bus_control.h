// Controls of the host bus that the device's own bus does not have: tests and tools use
// them to end a loop and to start the next one clean.  The daemons never call them, but
// for the sanitizer build of sentrad, whose SIGTERM handler ends its loop with
// verezar_stop() (which is async-signal-safe) so that the leak check runs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes verezar_run() return 0 soon (at once when it is waiting).  Any thread.  A stop
// asked for before the loop starts ends that loop as soon as it has started.
void verezar_stop(void);

// Forgets every subscription, timer and queued message, and any pending stop.  Only while
// no loop runs; returns -1 (and does nothing) while one does.
int verezar_reset(void);

#ifdef __cplusplus
}
#endif
