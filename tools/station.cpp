// station: the factory-station client of the agent's encrypted channel.
//
//   station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS COMMAND...
//   station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS -f FILE
//
// Sends one command (the words after ADDRESS, joined by blanks) or each non-empty line of
// FILE, one datagram each, to the agent at ADDRESS (UDP port 7329 unless -p), waits up to
// SECONDS (default 10) for each answer and sends the same datagram again up to RETRIES
// more times (default 2) when none came.  Prints each answer on a line of its own.  The
// key is read as the agent reads it: from KEY_FILE, else from the device file
// "/etc/vek.key" (under DEVICE_ROOT when set), else the default.
//
// Exit status: 0 when every answer starts with "success", 1 when an answer does not or
// none came, 2 for a usage or set-up error.  The agent runs a command as often as it
// receives it, so a retry after a lost answer may run a command twice.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "vek/channel_key.h"
#include "vek/wire.h"

namespace {

struct options_t {
    const char *key_file = nullptr;
    const char *port = "7329";
    int timeout_ms = 10000;
    int retries = 2;
    const char *address = nullptr;
    const char *command_file = nullptr;
    std::string command;
};

int usage()
{
    fprintf(stderr, "usage: station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS COMMAND...\n"
                    "       station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS -f FILE\n");
    return 2;
}

bool parse_number(const char *text, double low, double high, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && value >= low && value <= high;
}

bool parse_options(int argc, char **argv, options_t &o)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] && !o.address; i += 2) {
        const char *flag = argv[i];
        if (i + 1 >= argc || strlen(flag) != 2)
            return false;
        const char *value = argv[i + 1];
        double number;
        switch (flag[1]) {
        case 'k': o.key_file = value; break;
        case 'p': o.port = value; break;
        case 't':
            if (!parse_number(value, 0.001, 3600, number))
                return false;
            o.timeout_ms = (int)(number * 1000);
            break;
        case 'r':
            if (!parse_number(value, 0, 100, number) || number != (int)number)
                return false;
            o.retries = (int)number;
            break;
        default: return false;
        }
    }
    if (i >= argc)
        return false;
    o.address = argv[i++];
    if (i + 2 == argc && strcmp(argv[i], "-f") == 0) {
        o.command_file = argv[i + 1];
        return true;
    }
    for (; i < argc; ++i) {
        if (!o.command.empty())
            o.command += ' ';
        o.command += argv[i];
    }
    return !o.command.empty();
}

// A UDP socket connected to the agent, so only its datagrams are received.
host::unique_fd connect_agent(const options_t &o)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(o.address, o.port, &hints, &found);
    if (rc != 0) {
        fprintf(stderr, "station: %s port %s: %s\n", o.address, o.port, gai_strerror(rc));
        return host::unique_fd();
    }
    host::unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid() || connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
        fprintf(stderr, "station: cannot reach %s: %s\n", o.address, strerror(errno));
        sock.reset();
    }
    freeaddrinfo(found);
    return sock;
}

// Drops answers that came too late for an earlier command.
void drain(int sock)
{
    uint8_t buf[VEK_RECV_SIZE];
    while (recv(sock, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
}

// Sends `command` and waits for its answer; true with the answer in `answer`.
bool exchange(int sock, const options_t &o, const std::string &command, std::string &answer)
{
    uint8_t datagram[VEK_RECV_SIZE];
    int length = vek_wire_seal(command.c_str(), datagram, sizeof(datagram));
    drain(sock);
    for (int attempt = 0; attempt <= o.retries; ++attempt) {
        if (send(sock, datagram, (size_t)length, 0) != length) {
            fprintf(stderr, "station: send: %s\n", strerror(errno));
            continue;
        }
        struct pollfd p = {sock, POLLIN, 0};
        int ready = poll(&p, 1, o.timeout_ms);
        if (ready <= 0)
            continue;
        uint8_t buf[VEK_RECV_SIZE] = {0};
        ssize_t n = recv(sock, buf, VEK_TEXT_SIZE, MSG_TRUNC);
        if (n < 0) {
            fprintf(stderr, "station: receive: %s\n", strerror(errno));
            poll(nullptr, 0, o.timeout_ms); // e.g. nobody listens yet: wait before retrying
            continue;
        }
        char text[VEK_TEXT_SIZE];
        int received = n > VEK_RECV_SIZE ? (int)VEK_RECV_SIZE : (int)n;
        if (vek_wire_open(buf, received, text) != 0) {
            fprintf(stderr, "station: over-long answer (%zd bytes)\n", n);
            return false;
        }
        answer = text;
        return true;
    }
    return false;
}

// Runs one command; true when it was answered with "success...".
bool run_command(int sock, const options_t &o, const std::string &command)
{
    if (command.size() >= VEK_TEXT_SIZE) {
        fprintf(stderr, "station: command longer than %d characters: %.40s...\n", VEK_TEXT_SIZE - 1, command.c_str());
        return false;
    }
    std::string answer;
    if (!exchange(sock, o, command, answer)) {
        fprintf(stderr, "station: no answer to: %s\n", command.c_str());
        return false;
    }
    printf("%s\n", answer.c_str());
    fflush(stdout);
    return answer.compare(0, 7, "success") == 0;
}

bool run_file(int sock, const options_t &o, bool &all_ok)
{
    FILE *f = strcmp(o.command_file, "-") == 0 ? stdin : fopen(o.command_file, "r");
    if (!f) {
        fprintf(stderr, "station: %s: %s\n", o.command_file, strerror(errno));
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string command(line, (size_t)n);
        command.resize(command.find_last_not_of("\r\n") + 1);
        if (!command.empty() && !run_command(sock, o, command))
            all_ok = false;
    }
    free(line);
    if (f != stdin)
        fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    options_t o;
    if (!parse_options(argc, argv, o))
        return usage();

    std::string key_file = o.key_file ? std::string(o.key_file) : dev_path(VEK_KEY_FILE);
    char why[160];
    int loaded = vek_channel_key_load(key_file.c_str(), why, sizeof(why));
    if (loaded < 0 || (loaded == 0 && o.key_file)) {
        fprintf(stderr, "station: key file %s refused: %s\n", key_file.c_str(), loaded < 0 ? why : "no such file");
        return 2;
    }
    host::unique_fd sock = connect_agent(o);
    if (!sock.valid())
        return 2;

    bool all_ok = true;
    if (o.command_file) {
        if (!run_file(sock.get(), o, all_ok))
            return 2;
    } else {
        all_ok = run_command(sock.get(), o, o.command);
    }
    return all_ok ? 0 : 1;
}
