// Radio test bridge: the FIFOs of the radio test tool, the "qca" exchange and "wlctrl".
#include "vek/radio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/util.h"
#include "vek/log.h"
#include "vek/settings.h"
#include "vek/vek.h"

int fd_read = -1;
int fd_write = -1;

namespace {

// Set by qca_fifo() when the RF test flag lets the bridge open: a tool that was not
// there at start-up is joined by a later "qca" command.
bool g_bridge_wanted = false;

const int k_wait_slice_ms = 100;
// How often the command FIFO is tried while start-up waits for the tool to open it.
const int k_open_slice_ms = 20;
const size_t k_mark_length = sizeof(ART_DONE_MARK) - 1;
// Reads spent at most on dropping a late answer before a command.
const int k_late_reads = 64;

int open_fifo(const char *device_path, int flags)
{
    std::string path = dev_path(device_path);
    int fd;
    do
        fd = open(path.c_str(), flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The answer as it comes in: the reply text (cut to what the reply buffer holds, the rest
// counted), and the last bytes read, so that a marker split between two reads is found.
struct answer_t {
    char *reply;
    size_t room;
    size_t length = 0;
    size_t dropped = 0;
    char tail[sizeof(ART_DONE_MARK)] = {0};
    size_t tail_length = 0;
};

// Appends one chunk; true when it completes the answer.
bool answer_add(answer_t &a, const char *chunk, size_t n)
{
    size_t keep = n < a.room - a.length ? n : a.room - a.length;
    memcpy(a.reply + a.length, chunk, keep);
    a.length += keep;
    a.dropped += n - keep;

    char window[sizeof(a.tail) + ART_CHUNK_SIZE];
    memcpy(window, a.tail, a.tail_length);
    memcpy(window + a.tail_length, chunk, n);
    size_t w = a.tail_length + n;
    bool done = memmem(window, w, ART_DONE_MARK, k_mark_length) != nullptr;
    a.tail_length = w < k_mark_length - 1 ? w : k_mark_length - 1;
    memcpy(a.tail, window + w - a.tail_length, a.tail_length);
    return done;
}

bool time_is_up(int64_t deadline) { return get_sys_uptime() > deadline; }

// What is still waiting on the answer FIFO belongs to an earlier answer that came after
// its time ran out; it is dropped so that it is not taken for the next answer.  Logged
// for `func`, the exchange.
void drop_late_answer(const char *func)
{
    char chunk[ART_CHUNK_SIZE];
    size_t dropped = 0;
    ssize_t n;
    for (int i = 0; i < k_late_reads && (n = read(fd_read, chunk, sizeof(chunk) - 1)) > 0; ++i)
        dropped += (size_t)n;
    if (dropped)
        VEK_ERR_AS(func, "dropped %zu bytes of a late answer", dropped);
}

// Writes the command in one write once the FIFO has room for it (by the deadline, so a
// tool that stopped reading cannot hold the agent).  0, or -1 with errno.
int write_command(const char *command, size_t length, int64_t deadline)
{
    while (fd_write >= 0) {
        struct pollfd p = {fd_write, POLLOUT, 0};
        int r = poll(&p, 1, k_wait_slice_ms);
        if (r > 0 || (r < 0 && errno != EINTR))
            break; // room, or an error that the write reports
        if (time_is_up(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    ssize_t n = write(fd_write, command, length);
    if (n == (ssize_t)length)
        return 0;
    if (n >= 0)
        errno = EIO;
    return -1;
}

// Joins a tool that was not there at start-up (without waiting for it), drops what is
// left of a late answer, and writes the command; logged for `func`, the exchange.  0, or
// -1 with errno.
int send_command(const char *func, const char *command, int64_t deadline)
{
    if (g_bridge_wanted && fd_write < 0 && fifo_init(&fd_read, &fd_write, 0) < 0)
        return -1;
    if (fd_read >= 0)
        drop_late_answer(func);
    return write_command(command, strlen(command), deadline);
}

// The next piece of the answer (at most `size` bytes), waiting for it by the deadline:
// its length, or -1 with errno (ETIMEDOUT when the time ran out).
ssize_t read_answer_chunk(char *chunk, size_t size, int64_t deadline)
{
    for (;;) {
        ssize_t n = read(fd_read, chunk, size);
        if (n > 0)
            return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (time_is_up(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
        // No data yet; or no writer at the moment (0), when poll would not wait.
        struct pollfd p = {fd_read, POLLIN, 0};
        poll(n == 0 ? nullptr : &p, n == 0 ? 0 : 1, k_wait_slice_ms);
    }
}

// The console copy of the answer, masked like every log line.
void print_answer(const char *reply)
{
    char masked[VEK_TEXT_SIZE + 64];
    vek_mask_secrets(reply, masked, sizeof(masked));
    printf("%s}\n", masked);
    fflush(stdout);
}

} // namespace

int init_platform(void)
{
    // A write to a FIFO whose reader has gone fails with EPIPE instead of ending the agent.
    signal(SIGPIPE, SIG_IGN);
    if (qca_fifo() < 0) {
        VEK_LOG("init_platform fail!");
        return 0;
    }
    VEK_LOG("init_platform success!");
    return 1;
}

int qca_fifo(void)
{
    char flag[ART_RF_FLAG_SIZE] = {0};
    ApmibGetValue("VQ_RF_TSFLAG", flag);
    VEK_LOG("VQ_RF_TSFLAG=%s", flag);
    if (flag[0] == '\0') {
        ApmibSetValue("VQ_RF_TSFLAG", "0");
    } else if (strcmp(flag, "0") != 0) {
        VEK_LOG("VQ_RF_TSFLAG=%s, qca wifi is not inited", flag);
        return 1;
    }
    g_bridge_wanted = true;
    if (fifo_init(&fd_read, &fd_write, ART_TOOL_WAIT_MS) < 0) {
        int err = errno;
        VEK_ERR("Failed(%d) to fifo_init, %s.", err, strerror(err));
        return -1;
    }
    return 1;
}

int fifo_init(int *read_fd, int *write_fd, int wait_ms)
{
    if (*read_fd < 0)
        *read_fd = open_fifo(ART_OUT_FIFO, O_RDONLY | O_NONBLOCK);
    if (*read_fd < 0) {
        int err = errno;
        VEK_LOG("fifo_init open art.out error");
        errno = err;
        return -1;
    }
    // Opened without waiting: with no reader (the tool is not there, or not yet) it fails
    // with ENXIO, tried again every k_open_slice_ms for up to wait_ms.
    for (int waited = 0; *write_fd < 0; waited += k_open_slice_ms) {
        *write_fd = open_fifo(ART_IN_FIFO, O_WRONLY | O_NONBLOCK);
        if (*write_fd >= 0)
            break;
        int err = errno;
        if (err != ENXIO || waited >= wait_ms) {
            VEK_LOG("fifo_init open art.in error");
            errno = err;
            return -1;
        }
        poll(nullptr, 0, k_open_slice_ms);
    }
    // Writes wait for room (write_command polls first), as on a blocking FIFO.
    int flags = fcntl(*write_fd, F_GETFL);
    if (flags >= 0)
        fcntl(*write_fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

int strip_first_word(const char *text, char *out, size_t size)
{
    if (!text || !out || size == 0)
        return -1;
    const char *p = text;
    while (*p == ' ')
        ++p;
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
    if (!*p)
        return -1;
    size_t length = strlen(p);
    if (length >= size)
        return -2;
    memcpy(out, p, length + 1);
    return 0;
}

int qcaFun(int argc, char **words, char *reply, int reply_size)
{
    (void)argc;
    if (!reply || reply_size <= 0)
        return 1;
    char command[ART_CMD_SIZE] = {0};
    int got = strip_first_word(words ? words[1] : nullptr, command, sizeof(command));
    if (got == -1) {
        snprintf(reply, (size_t)reply_size, "cmd not find");
        return 1;
    }
    if (got == -2) {
        VEK_ERR("command refused: longer than %d characters", ART_CMD_SIZE - 1);
        snprintf(reply, (size_t)reply_size, "cmd too long");
        return 1;
    }

    int64_t deadline = get_sys_uptime() + ART_ANSWER_SECONDS;
    if (send_command(__func__, command, deadline) < 0) {
        int err = errno;
        VEK_ERR("Failed(%d) to write art.in error (fd=%d), %s.", err, fd_write, strerror(err));
        return 1;
    }
    VEK_LOG("write[%s]", command);
    memset(reply, 0, (size_t)reply_size);
    fputs("read:{\n", stdout);
    fflush(stdout);

    answer_t answer;
    answer.reply = reply;
    answer.room = (size_t)reply_size - 1;
    char chunk[ART_CHUNK_SIZE];
    for (;;) {
        ssize_t n = read_answer_chunk(chunk, sizeof(chunk) - 1, deadline);
        if (n < 0) {
            int err = errno;
            VEK_ERR("Failed(%d) to read qca wifi error (fd=%d), %s.", err, fd_read, strerror(err));
            return 1;
        }
        if (answer_add(answer, chunk, (size_t)n))
            break;
    }
    if (answer.dropped)
        VEK_ERR("answer cut to %zu characters, %zu dropped", answer.length, answer.dropped);
    print_answer(reply);
    return -1;
}

int vekWlctrl(int argc, char **words, char *reply, int reply_size)
{
    (void)reply;
    (void)reply_size;
    // "set_ant" is taken and does nothing, like every form but "set_channel".
    if (argc != 3 || !words || !words[1] || strcasecmp(words[1], "set_channel") != 0)
        return -1;
    char *setting[4] = {nullptr, nullptr, nullptr, words[2]};
    return set_channel(setting);
}
