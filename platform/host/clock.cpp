// Uptime and wall clocks, each shiftable by an offset (see platform/host/sim_clock.h).
//
// Dates are local time: the wall clock plus its offset, moved by the local zone's
// offset from UTC at the real present moment (so a shifted date does not follow a
// daylight-saving change between now and then), and turned into a calendar date by a
// 64-bit routine of our own, so dates past 2038 are right even where time_t has 32 bits.
#include "platform/util.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/devroot.h"
#include "platform/host/clock_internal.h"
#include "platform/host/host_files.h"
#include "platform/host/sim_clock.h"

namespace {

constexpr const char *CLOCK_DIR = "/var/sim";
constexpr const char *CLOCK_FILE = "/var/sim/clock";
constexpr const char *CLOCK_LOCK = "/var/sim/clock.lock";
constexpr size_t CLOCK_FILE_MAX = 128;
// Largest offset taken from the file, in seconds (some 35000 years): keeps every sum
// far from overflowing.
constexpr long long OFFSET_MAX = 1LL << 40;

std::atomic<int64_t> own_uptime_shift{0};
std::atomic<int64_t> own_wall_shift{0};

// The device's shifts as last read from the shift file, and which version of the file
// they came from (re-read only when the file was replaced or changed).  The file's
// folder is watched (inotify): a reading asks the watch whether anything happened there
// (one read that finds nothing) and looks at the file only when something did, or when
// there is no watch.  A change made before a reading starts is always seen by it, since
// the kernel queues the event while the writer's rename or write runs.
struct file_shift {
    std::mutex lock;
    int inotify = -1;          // inotify descriptor, or -1
    unsigned inotify_forks = 0; // forks seen when it was made (a child makes its own)
    bool watching = false;     // the folder is watched through it
    bool seen = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {0, 0};
    off_t size = 0;
    std::atomic<int64_t> uptime{0};
    std::atomic<int64_t> wall{0};
};

file_shift &device_shift()
{
    static file_shift shift;
    return shift;
}

// The real path of the shift file (the device root is fixed for the process's life).
const std::string &clock_file()
{
    static const std::string path = dev_path(CLOCK_FILE);
    return path;
}

bool parse_offsets(const std::string &text, int64_t &uptime, int64_t &wall)
{
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long up = strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    p = end;
    long long wl = strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    for (p = end; *p; p++) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            return false;
    }
    if (up > OFFSET_MAX || up < -OFFSET_MAX || wl > OFFSET_MAX || wl < -OFFSET_MAX)
        return false;
    uptime = up;
    wall = wl;
    return true;
}

bool read_shift_file(int64_t &uptime, int64_t &wall)
{
    uptime = 0;
    wall = 0;
    std::string text;
    if (!host::read_file(clock_file(), CLOCK_FILE_MAX, text))
        return errno == ENOENT;
    return parse_offsets(text, uptime, wall);
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<unsigned> forks{0};

void note_fork_in_child() { forks.fetch_add(1); }

// Makes the watch of the shift file's folder when there is none, making the folder when
// it is missing (when that fails, the next reading tries again).  A child process drops
// the watch it inherited, whose events are its parent's, and makes its own.
void make_watch(file_shift &shift)
{
    static const int atfork_done = pthread_atfork(nullptr, nullptr, note_fork_in_child);
    (void)atfork_done;
    if (shift.inotify >= 0 && shift.inotify_forks != forks.load()) {
        close(shift.inotify);
        shift.inotify = -1;
        shift.watching = false;
    }
    if (shift.inotify < 0) {
        shift.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        shift.inotify_forks = forks.load();
        if (shift.inotify < 0)
            return;
    }
    static const std::string dir = dev_path(CLOCK_DIR);
    const uint32_t events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    shift.watching = inotify_add_watch(shift.inotify, dir.c_str(), events) >= 0;
    if (!shift.watching && errno == ENOENT && host::make_parent_dirs(clock_file()))
        shift.watching = inotify_add_watch(shift.inotify, dir.c_str(), events) >= 0;
}

// True when the folder is watched and nothing happened there since the last look; false
// when the file must be looked at.  With the lock held.
bool nothing_changed(file_shift &shift)
{
    if (!shift.watching || shift.inotify_forks != forks.load()) {
        make_watch(shift);
        return false; // what happened before the watch is not known
    }
    alignas(struct inotify_event) char events[4096];
    ssize_t got = read(shift.inotify, events, sizeof events);
    if (got < 0 && errno == EAGAIN)
        return true;
    if (got < 0)
        shift.watching = false;
    while (got > 0) {
        for (ssize_t at = 0; at < got;) {
            const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(events + at);
            if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF))
                shift.watching = false; // the folder went away, or events were lost
            at += (ssize_t)sizeof(struct inotify_event) + e->len;
        }
        got = read(shift.inotify, events, sizeof events);
    }
    return false;
}

// Looks at the shift file (one stat) when its folder changed, and re-reads it when it is
// not the version read last.  A missing or unreadable file means no shift.
void refresh_device_shift()
{
    file_shift &shift = device_shift();
    std::lock_guard<std::mutex> guard(shift.lock);
    if (nothing_changed(shift))
        return;
    struct stat st;
    bool present = stat(clock_file().c_str(), &st) == 0;
    if (!present) {
        shift.seen = false;
        shift.uptime = 0;
        shift.wall = 0;
        return;
    }
    if (shift.seen && shift.dev == st.st_dev && shift.ino == st.st_ino && shift.size == st.st_size &&
        shift.mtime.tv_sec == st.st_mtim.tv_sec && shift.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    int64_t uptime = 0, wall = 0;
    read_shift_file(uptime, wall);
    shift.seen = true;
    shift.dev = st.st_dev;
    shift.ino = st.st_ino;
    shift.size = st.st_size;
    shift.mtime = st.st_mtim;
    shift.uptime = uptime;
    shift.wall = wall;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar), for any day
// count: eras of 400 years, 146097 days each.
void civil_from_days(int64_t days, int64_t &year, int &month, int &day)
{
    days += 719468; // from 0000-03-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;                                  // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                    // March = 0
    day = (int)(doy - (153 * mp + 2) / 5 + 1);
    month = (int)(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

struct civil_time {
    int64_t year;
    int month, day, hour, minute, second;
};

civil_time civil_from_seconds(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    civil_time t;
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = (int)(rest / 3600);
    t.minute = (int)(rest / 60 % 60);
    t.second = (int)(rest % 60);
    return t;
}

// The shifted wall clock as seconds on the local clock.
int64_t local_wall_seconds()
{
    refresh_device_shift();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t now = ts.tv_sec;
    int64_t zone = localtime_r(&now, &tm) ? (int64_t)tm.tm_gmtoff : 0;
    return (int64_t)ts.tv_sec + zone + own_wall_shift.load() + device_shift().wall.load();
}

} // namespace

namespace host {

int64_t uptime_ms_cached()
{
    return monotonic_ms() + (own_uptime_shift.load() + device_shift().uptime.load()) * 1000;
}

int64_t device_uptime_shift()
{
    refresh_device_shift();
    return device_shift().uptime.load();
}

} // namespace host

extern "C" int64_t get_sys_uptime(void)
{
    refresh_device_shift();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec + own_uptime_shift.load() + device_shift().uptime.load();
}

extern "C" const char *get_date_str(void)
{
    static thread_local char text[32];
    civil_time t = civil_from_seconds(local_wall_seconds());
    snprintf(text, sizeof(text), "%04lld-%02d-%02d", (long long)t.year, t.month, t.day);
    return text;
}

extern "C" const char *get_datetime_str(void)
{
    static thread_local char text[48];
    civil_time t = civil_from_seconds(local_wall_seconds());
    snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d:%02d:%02d", (long long)t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    return text;
}

extern "C" void sim_clock_shift_uptime(int64_t seconds) { own_uptime_shift += seconds; }

extern "C" void sim_clock_shift_wall(int64_t seconds) { own_wall_shift += seconds; }

extern "C" void sim_clock_reset(void)
{
    own_uptime_shift = 0;
    own_wall_shift = 0;
}

extern "C" int sim_clock_file_read(int64_t *uptime_offset, int64_t *wall_offset)
{
    int64_t uptime = 0, wall = 0;
    if (!read_shift_file(uptime, wall))
        return -1;
    if (uptime_offset)
        *uptime_offset = uptime;
    if (wall_offset)
        *wall_offset = wall;
    return 0;
}

extern "C" int sim_clock_file_shift(int64_t uptime_delta, int64_t wall_delta)
{
    host::unique_fd lock = host::lock_file(dev_path(CLOCK_LOCK));
    if (!lock.valid())
        return -1;
    int64_t uptime = 0, wall = 0;
    if (!read_shift_file(uptime, wall))
        return -1;
    char text[64];
    snprintf(text, sizeof(text), "%lld %lld\n", (long long)(uptime + uptime_delta), (long long)(wall + wall_delta));
    return host::write_file_atomic(clock_file(), text) ? 0 : -1;
}
