// sentrad, the captive-portal authentication manager: what its parts share.
//
// Threads: initialize() runs on the main thread before the bus loop; every bus handler
// and timer then runs one at a time on that same thread inside verezar_run().  The table
// handles are opened once by initialize() and never closed.
#pragma once

#include <stdint.h>

#include "platform/db.h"

extern db_table_t *g_acct_tb;       // "auth-account"
extern db_table_t *g_online_tb;     // "auth-online"
extern db_table_t *g_white_tb;      // "auth-white"
extern db_table_t *g_hostmac_tb;    // "auth-host-mac"
extern db_table_t *g_smsuser_tb;    // "auth-smsuser"
extern db_table_t *g_emailuser_tb;  // "auth-email"

// Start-up before the bus loop: signal dispositions, HTTPS client, the tables and the
// state derived from them.  1 on success, 0 when a table cannot be opened, -1 when the
// HTTPS client cannot be set up.
int initialize(void);

// Signal dispositions (part of initialize()): SIGPIPE and SIGCHLD ignored; SIGINT,
// SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGIO, SIGPROF and SIGVTALRM logged ("KILLed
// (signo=%d), exiting ...") and then ending the process by the same signal.
void set_signal_handler(void);

// Opens the six tables into the handles above (part of initialize()); false when one
// cannot be opened.
bool open_tables(void);

// The one-minute timer (bus timer handler; arguments unused).  Does its work at most once
// per 60 seconds of uptime, counted from the start of the previous run.
void timer_handler(const char *type, void *data, unsigned int len);

// Gives the memory malloc holds free back to the system (bus timer handler every
// kGiveBackSeconds, and at the end of each timer run), so the daemon shrinks again soon
// after a burst of logins, of HTTPS clients or of the timer's own reads, however its
// threads' work fell (the bus gives back only after a burst of messages it sent).
constexpr double kGiveBackSeconds = 5.0;
void give_back_memory(const char *type, void *data, unsigned int len);

// Uptime in seconds at the start of the last timer run; 0 before the first.
extern int64_t last_check;

// Subscribes the handlers of the daemon's topics in their fixed order (the portal's own
// topics are subscribed by the portal set-up inside initialize()).
void subscribe_topics(void);
