// Message bus and mesh hand-off.
//
// Threads: handlers and timers run one at a time on the thread inside verezar_run();
// verezar_publish() and mesh_sync_msg() may be called from any thread.  Handlers get a
// copy of the payload that is always followed by a NUL byte (not counted in `len`), so a
// text payload sent without its terminator is still read safely.  Payloads belong to the
// bus; handlers only read them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*verezar_handler_t)(const char *type, void *data, unsigned int len);
typedef void (*holytimer_handler_t)(const char *type, void *data, unsigned int len);

// Registers a handler for `topic`; several handlers of one topic run in subscription
// order with the same data.  Returns 0 on success.
int verezar_subscribe(const char *topic, verezar_handler_t handler);
// Delivers a message to every subscriber of `topic`, this process's own handlers included.
// Returns 0 when the message was queued.
int verezar_publish(const char *topic, const void *data, unsigned int len);
// Calls `handler` every `seconds` on the bus thread as handler(NULL, arg, 0): no topic,
// `arg` as its data, length 0.
int verezar_set_interval(double seconds, holytimer_handler_t handler, void *arg);
// Runs the loop; returns only when the loop ends.
int verezar_run(void);
// Hands a message to the mesh service, which delivers it on the other nodes under the
// same topic.  `data` may be null with `len` 0 (a bare notice).  A null topic sends
// nothing; nor is a message forwarded while its handler runs on a message that came from
// the mesh.
int mesh_sync_msg(const char *topic, const void *data, unsigned int len);

#ifdef __cplusplus
}
#endif
