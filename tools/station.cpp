// station: the factory-station client of the agent's encrypted channel.
//
//   station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS COMMAND...
//   station [-k KEY_FILE] [-p PORT] [-t SECONDS] [-r RETRIES] ADDRESS -f FILE
//
// Sends one command (the words after ADDRESS, joined by blanks) or each non-empty line of
// FILE, one datagram each, to the agent at ADDRESS (UDP port 7329 unless -p), and waits
// up to SECONDS (default 10) for each answer.  Prints each answer on a line of its own.
// The key is read as the agent reads it: from KEY_FILE, else from the device file
// "/etc/vek.key" (under DEVICE_ROOT when set), else the default.
//
// An answer is never printed for another command: each command has a socket (a source
// port) of its own, and before the next one is sent the answers still due to the last
// are waited for (up to the agent's longest command run after each) and dropped.  Only
// a command that changes nothing and answers at once (the information report, the port
// report, the flash and stub checks, "test") is sent again, up to RETRIES more times
// (default 2), when no answer came; any other is sent once.  An answer that does not
// decrypt to one ("success..." or "error:...") is reported as such: another key.
//
// Exit status: 0 when every answer starts with "success", 1 when an answer does not,
// none came or it did not decrypt, 2 for a usage or set-up error.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "vek/channel_key.h"
#include "vek/wire.h"

namespace {

// The longest a command runs on the agent (a radio exchange: 8 to 9 seconds; the reset
// check: 8), with a margin.
const int k_longest_run_ms = 10000;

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

// The agent's address, resolved once.
struct agent_address_t {
    struct sockaddr_storage addr;
    socklen_t length = 0;
};

bool resolve_agent(const options_t &o, agent_address_t &agent)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(o.address, o.port, &hints, &found);
    if (rc != 0) {
        fprintf(stderr, "station: %s port %s: %s\n", o.address, o.port, gai_strerror(rc));
        return false;
    }
    memcpy(&agent.addr, found->ai_addr, found->ai_addrlen);
    agent.length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// A UDP socket of its own for one command, connected to the agent: the agent answers to
// the port a command came from, so an answer to an earlier command can never be read as
// this one's.
host::unique_fd connect_agent(const options_t &o, const agent_address_t &agent)
{
    host::unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid() || connect(sock.get(), (const struct sockaddr *)&agent.addr, agent.length) != 0) {
        fprintf(stderr, "station: cannot reach %s: %s\n", o.address, strerror(errno));
        sock.reset();
    }
    return sock;
}

// Commands that change nothing on the device and answer at once: the only ones sent
// again when no answer came.  Any other command is sent once: it may change the device,
// or take long (the reset check waits 8 seconds), and a repetition would run again
// behind it.  Words compare ignoring case; in doubt a command is not repeated.
bool repeatable(const std::string &command)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
        size_t end = command.find(' ', at);
        if (end == std::string::npos)
            end = command.size();
        if (end > at)
            words.push_back(command.substr(at, end - at));
        at = end + 1;
    }
    auto is = [&](size_t i, const char *word) { return i < words.size() && strcasecmp(words[i].c_str(), word) == 0; };
    if (words.size() == 1)
        return is(0, "test");
    if (words.size() == 2)
        return is(0, "Vorla_mfg") && (is(1, "htmlVersionInfo") || is(1, "LanWanInfo"));
    if (words.size() == 3 && is(0, "Vorla_mfg") && is(1, "check"))
        return is(2, "NandFlash") || is(2, "WPSButton") || is(2, "WIFIButton") || is(2, "LED");
    return false;
}

// One command on its socket: how many of the datagrams sent for it are still
// unanswered (the agent answers each datagram once).
struct exchange_t {
    std::string command;
    host::unique_fd sock;
    int unanswered = 0;
};

// Waits for the answers still due to an earlier command, for as long as the agent's
// longest command runs after each, and drops them: the agent runs one command at a
// time, so the next command would otherwise wait behind them.
void drain(exchange_t &earlier)
{
    while (earlier.sock.valid() && earlier.unanswered > 0) {
        struct pollfd p = {earlier.sock.get(), POLLIN, 0};
        uint8_t buf[VEK_RECV_SIZE];
        if (poll(&p, 1, k_longest_run_ms) <= 0 || recv(earlier.sock.get(), buf, sizeof(buf), 0) < 0)
            break;
        --earlier.unanswered;
        fprintf(stderr, "station: dropped a late answer to: %s\n", earlier.command.c_str());
    }
    earlier.sock.reset();
}

// True when `text`, decrypted from `length` bytes, is an answer of the agent: "success"
// or "error:" first, and zero bytes only after the text.  Under another key a datagram
// decrypts to bytes that are neither.
bool is_answer(const char *text, int length)
{
    size_t n = strlen(text);
    if (strncmp(text, "success", 7) != 0 && strncmp(text, "error:", 6) != 0)
        return false;
    for (size_t i = n; i < (size_t)length && i < VEK_TEXT_SIZE; ++i)
        if (text[i] != '\0')
            return false;
    return true;
}

enum class outcome { answered, no_answer, failed };

// Sends the command (again, up to the retries, only when it is repeatable) and waits
// for its answer.
outcome exchange(exchange_t &x, const options_t &o, std::string &answer)
{
    uint8_t datagram[VEK_RECV_SIZE];
    int length = vek_wire_seal(x.command.c_str(), datagram, sizeof(datagram));
    int attempts = repeatable(x.command) ? 1 + o.retries : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (send(x.sock.get(), datagram, (size_t)length, 0) != length) {
            fprintf(stderr, "station: send: %s\n", strerror(errno));
            continue;
        }
        ++x.unanswered;
        struct pollfd p = {x.sock.get(), POLLIN, 0};
        if (poll(&p, 1, o.timeout_ms) <= 0)
            continue;
        uint8_t buf[VEK_RECV_SIZE] = {0};
        ssize_t n = recv(x.sock.get(), buf, VEK_TEXT_SIZE, MSG_TRUNC);
        if (n < 0) {
            // e.g. nobody listens yet: that datagram gets no answer; wait before retrying
            fprintf(stderr, "station: receive: %s\n", strerror(errno));
            --x.unanswered;
            if (attempt + 1 < attempts)
                poll(nullptr, 0, o.timeout_ms);
            continue;
        }
        --x.unanswered;
        char text[VEK_TEXT_SIZE];
        int received = n > VEK_RECV_SIZE ? (int)VEK_RECV_SIZE : (int)n;
        if (vek_wire_open(buf, received, text) != 0) {
            fprintf(stderr, "station: over-long answer (%zd bytes)\n", n);
            return outcome::failed;
        }
        if (!is_answer(text, received)) {
            fprintf(stderr, "station: the answer to: %s does not decrypt to an answer of the agent: "
                            "is the key the agent's?\n", x.command.c_str());
            return outcome::failed;
        }
        answer = text;
        return outcome::answered;
    }
    return outcome::no_answer;
}

// Runs one command on a socket of its own, once the answers still due to the previous
// one (`earlier`) are in or their time is up; true when it was answered with
// "success...".  Afterwards `earlier` is this command.
bool run_command(const options_t &o, const agent_address_t &agent, exchange_t &earlier, const std::string &command)
{
    if (command.size() >= VEK_TEXT_SIZE) {
        fprintf(stderr, "station: command longer than %d characters: %.40s...\n", VEK_TEXT_SIZE - 1, command.c_str());
        return false;
    }
    drain(earlier);
    exchange_t x;
    x.command = command;
    x.sock = connect_agent(o, agent);
    if (!x.sock.valid())
        return false;
    std::string answer;
    outcome got = exchange(x, o, answer);
    if (got == outcome::no_answer)
        fprintf(stderr, "station: no answer to: %s\n", command.c_str());
    earlier = std::move(x);
    if (got != outcome::answered)
        return false;
    printf("%s\n", answer.c_str());
    fflush(stdout);
    return answer.compare(0, 7, "success") == 0;
}

bool run_file(const options_t &o, const agent_address_t &agent, bool &all_ok)
{
    FILE *f = strcmp(o.command_file, "-") == 0 ? stdin : fopen(o.command_file, "r");
    if (!f) {
        fprintf(stderr, "station: %s: %s\n", o.command_file, strerror(errno));
        return false;
    }
    exchange_t earlier;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string command(line, (size_t)n);
        command.resize(command.find_last_not_of("\r\n") + 1);
        if (!command.empty() && !run_command(o, agent, earlier, command))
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
    agent_address_t agent;
    if (!resolve_agent(o, agent))
        return 2;

    bool all_ok = true;
    if (o.command_file) {
        if (!run_file(o, agent, all_ok))
            return 2;
    } else {
        exchange_t none;
        all_ok = run_command(o, agent, none, o.command);
    }
    return all_ok ? 0 : 1;
}
