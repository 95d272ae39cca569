// Shiftable clocks of the host platform (not part of any platform interface).
//
// get_sys_uptime() is CLOCK_MONOTONIC plus an uptime offset; get_date_str() and
// get_datetime_str() are the wall clock plus a wall offset.  Each offset is the sum of
//  - this process's own shift (sim_clock_shift_*; tests of one process), and
//  - the device's shift in the file "/var/sim/clock" under the device root, text
//    "<uptime_offset> <wall_offset>" in seconds, seen by every process of the device at
//    its next clock reading (devsim/devclock writes it).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Moves this process's clocks by `seconds` (may be negative; the uptime should only be
// moved forward where a daemon relies on it never going back).
void sim_clock_shift_uptime(int64_t seconds);
void sim_clock_shift_wall(int64_t seconds);
// Drops this process's own shifts (the device's shift in the file stays).
void sim_clock_reset(void);

// The device's shift file: reads the offsets (0 0 when there is no file); adds to them
// under a lock and rewrites the file atomically.  0 on success, -1 on failure.
int sim_clock_file_read(int64_t *uptime_offset, int64_t *wall_offset);
int sim_clock_file_shift(int64_t uptime_delta, int64_t wall_delta);

#ifdef __cplusplus
}
#endif
