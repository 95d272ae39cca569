// Host GPIO driver: every call writes the item's attribute file and appends the call to
// the call log (layout in iof_state.h).
//
// The calls are async-signal-safe, because the agent's reset-button handler blinks the
// LEDs: only open, write, close, rename, mkdir and access on fixed-size buffers, no stdio
// and no allocation.  An attribute is written to a temporary file of its own and renamed
// over the old one, so a reader (or a handler that interrupted a writer) never sees a
// part of a value.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/devroot.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"

const char *const iof_gpio_attributes[6] = {"shared_timer", "start", "action", "freq", "signal", "pid"};

namespace {

// A text in a fixed buffer; `ok` turns false (for good) when something did not fit.
struct safe_text {
    char buf[512];
    size_t len = 0;
    bool ok = true;

    safe_text() { buf[0] = '\0'; }
    safe_text &add(const char *s)
    {
        size_t n = strlen(s);
        if (!ok || len + n >= sizeof(buf)) {
            ok = false;
            return *this;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
        return *this;
    }
    safe_text &add_int(long long value)
    {
        char digits[24];
        size_t n = 0;
        unsigned long long v = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        if (value < 0)
            digits[n++] = '-';
        char text[24];
        for (size_t i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        text[n] = '\0';
        return add(text);
    }
};

// The real path of a device path.
safe_text device_file(const char *device_path)
{
    safe_text t;
    t.add(dev_root()).add(device_path);
    return t;
}

// Makes every missing folder of `path` up to its last "/" (or the whole path when
// `include_last`).
bool make_dirs(const char *path, bool include_last)
{
    char work[sizeof(safe_text::buf)];
    size_t n = strlen(path);
    if (n >= sizeof(work))
        return false;
    memcpy(work, path, n + 1);
    for (size_t i = 1; i <= n; ++i) {
        if (work[i] != '/' && !(include_last && work[i] == '\0'))
            continue;
        char keep = work[i];
        work[i] = '\0';
        if (mkdir(work, 0755) != 0 && errno != EEXIST)
            return false;
        work[i] = keep;
    }
    return true;
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// Replaces the content of the real file `path` by `text`.
bool replace_file(const char *path, const char *text)
{
    static std::atomic<unsigned> serial{0};
    safe_text tmp;
    tmp.add(path).add(".tmp.").add_int(getpid()).add(".").add_int(serial.fetch_add(1));
    if (!tmp.ok)
        return false;
    int fd = open(tmp.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text, strlen(text));
    close(fd);
    if (!ok || rename(tmp.buf, path) != 0) {
        unlink(tmp.buf);
        return false;
    }
    return true;
}

// The button driver's files, as the driver would have made them at boot.
void lay_out_driver()
{
    static volatile sig_atomic_t done = 0;
    if (done)
        return;
    safe_text file = device_file(IOF_RESET_BUTTON_DIR "/act_time");
    if (file.ok && make_dirs(file.buf, false)) {
        int fd = open(file.buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, IOF_RESET_BUTTON_DEFAULT_ACT_TIME "\n", strlen(IOF_RESET_BUTTON_DEFAULT_ACT_TIME "\n"));
            close(fd);
        }
    }
    done = 1;
}

void log_call(const char *call, int id, long long value)
{
    safe_text path = device_file(IOF_GPIO_LOG);
    safe_text line;
    line.add(call).add(" ").add_int(id).add(" ").add_int(value).add("\n");
    if (!path.ok || !line.ok)
        return;
    int fd = open(path.buf, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, line.buf, line.len);
    close(fd);
}

// One GPIO call: log it, then store `value` as the item's `attribute`.
int set_attribute(const char *call, int id, const char *attribute, long long value)
{
    if (id < 0 || id > IOF_ID_MAX)
        return -1;
    lay_out_driver();
    safe_text dir = device_file(IOF_GPIO_DIR "/");
    dir.add_int(id);
    safe_text refuse = dir;
    refuse.add("/refuse");
    safe_text file = dir;
    file.add("/").add(attribute);
    safe_text text;
    text.add_int(value).add("\n");
    if (!file.ok || !refuse.ok || !make_dirs(dir.buf, true))
        return -1;
    log_call(call, id, value);
    if (access(refuse.buf, F_OK) == 0)
        return -1;
    return replace_file(file.buf, text.buf) ? 0 : -1;
}

} // namespace

extern "C" int iof_gpio_set_led_index_shared_timer(int index, int shared)
{
    return set_attribute("set_led_index_shared_timer", index, "shared_timer", shared);
}

extern "C" int iof_gpio_set_start(int id, int on) { return set_attribute("set_start", id, "start", on); }

extern "C" int iof_gpio_set(int index, int code) { return set_attribute("set", index, "action", code); }

extern "C" int iof_gpio_set_freq(int id, int value) { return set_attribute("set_freq", id, "freq", value); }

extern "C" int iof_gpio_set_signal(int id, int signal)
{
    if (signal <= 0 || signal >= NSIG)
        return -1;
    return set_attribute("set_signal", id, "signal", signal);
}

extern "C" int iof_gpio_set_pid(int id, pid_t pid)
{
    if (pid <= 0)
        return -1;
    return set_attribute("set_pid", id, "pid", pid);
}
