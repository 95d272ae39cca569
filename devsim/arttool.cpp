// arttool: stand-in of the device's radio test tool, for tests and the simulated device.
//
//   arttool [-a ANSWER] [-c CHUNKS] [-d MILLISECONDS] [-s]
//
// Makes the FIFOs "/var/art/art.in" and "/var/art/art.out" under the device root when
// they are missing and serves the agent for good: it reads each command from art.in (one
// read: the agent writes a command in one write, without a line end) and answers on
// art.out with ANSWER followed by "CONTROL DONE\n".
//
//   -a ANSWER   the text before the marker (default "done\n"); "\n" stands for a line end,
//               "\\" for a backslash and "{}" for the command received
//   -c CHUNKS   writes the answer, marker included, in CHUNKS writes of about equal size
//   -d MS       waits MS milliseconds before each write
//   -s          leaves the marker out, so the answer never completes (with -a "" the
//               tool reads commands and says nothing at all)
//
// The device file "/var/art/arttool.log" notes "open" when an agent has opened the FIFOs,
// and for each command "in <length> <bytes>" when it has been read and "out <length>"
// once its answer has been written.  When the agent goes away the tool waits for the next.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"

namespace {

const char k_marker[] = "CONTROL DONE\n";

struct options_t {
    std::string answer = "done\n";
    int chunks = 1;
    int delay_ms = 0;
    bool marker = true;
};

int usage()
{
    fprintf(stderr, "usage: arttool [-a ANSWER] [-c CHUNKS] [-d MILLISECONDS] [-s]\n");
    return 2;
}

bool parse_int(const char *text, int low, int high, int &value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high)
        return false;
    value = (int)v;
    return true;
}

std::string unescape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\\' && (p[1] == 'n' || p[1] == '\\')) {
            out += p[1] == 'n' ? '\n' : '\\';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool parse_options(int argc, char **argv, options_t &o)
{
    int opt;
    while ((opt = getopt(argc, argv, "a:c:d:s")) != -1) {
        switch (opt) {
        case 'a': o.answer = unescape(optarg); break;
        case 'c':
            if (!parse_int(optarg, 1, 1000, o.chunks))
                return false;
            break;
        case 'd':
            if (!parse_int(optarg, 0, 600000, o.delay_ms))
                return false;
            break;
        case 's': o.marker = false; break;
        default: return false;
        }
    }
    return optind == argc;
}

std::string answer_for(const options_t &o, const std::string &command)
{
    std::string text = o.answer;
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + command.size()))
        text.replace(at, 2, command);
    return o.marker ? text + k_marker : text;
}

void note(const std::string &line)
{
    std::string path = dev_path("/var/art/arttool.log");
    host::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid() || !host::write_all(fd.get(), line.data(), line.size()))
        fprintf(stderr, "arttool: cannot write %s: %s\n", path.c_str(), strerror(errno));
}

// Writes the answer in the chunks asked for; false when the agent has gone.
bool send_answer(int out, const options_t &o, const std::string &answer)
{
    size_t done = 0;
    for (int i = 0; i < o.chunks; ++i) {
        size_t end = answer.size() * (size_t)(i + 1) / (size_t)o.chunks;
        if (o.delay_ms > 0)
            usleep((useconds_t)o.delay_ms * 1000);
        if (end > done && !host::write_all(out, answer.data() + done, end - done))
            return false;
        done = end;
    }
    return true;
}

// Answers one agent until it goes away.
void serve(int in, int out, const options_t &o)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::string command(buf, (size_t)n);
        note("in " + std::to_string(n) + " " + command + "\n");
        std::string answer = answer_for(o, command);
        if (!send_answer(out, o, answer))
            return;
        note("out " + std::to_string(answer.size()) + "\n");
    }
}

bool make_fifo(const std::string &path)
{
    if (mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST)
        return true;
    fprintf(stderr, "arttool: cannot make %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    options_t o;
    if (!parse_options(argc, argv, o))
        return usage();
    signal(SIGPIPE, SIG_IGN);
    std::string in_path = dev_path("/var/art/art.in");
    std::string out_path = dev_path("/var/art/art.out");
    if (in_path.empty() || !host::make_parent_dirs(in_path) || !make_fifo(in_path) || !make_fifo(out_path))
        return 1;
    for (;;) {
        // The agent opens the answer FIFO first, then waits for the command FIFO.
        host::unique_fd out(open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
        host::unique_fd in;
        if (out.valid())
            in.reset(open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "arttool: cannot open the FIFOs: %s\n", strerror(errno));
            return 1;
        }
        note("open\n");
        serve(in.get(), out.get(), o);
    }
}
