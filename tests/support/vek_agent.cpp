/*
 * Runs the agent as a child process and talks to it over UDP. start stores the address in the
 * configuration, forks, and polls the child's log until the serving line shows up. command seals a
 * text, passes it through exchange and decrypts what comes back. The object owns the child and one
 * socket, with -1 standing for none; stop releases both, after which start can be called again.
 */
#include "tests/support/vek_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"

namespace vek_test {

namespace {

enum { PORT = 7329, MAX_DATAGRAM = 65536 };

// Deadlines use the monotonic clock, so a change of the wall clock can't stretch or cut a wait.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

} // namespace

bytes default_key()
{
    const char *text = "Qm7rWx2Lp9Kz4Nc8";
    return bytes(text, text + 16);
}

// Returns an empty vector on any failure, including a key that isn't 16 bytes or input that isn't
// whole blocks. With padding off the output is as long as the input, 32 bytes for 32; the extra
// block in the buffer is only headroom and is trimmed at the end.
bytes openssl_channel(bool encrypt, const bytes &key, const bytes &in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {0};
    bytes out(in.size() + 16);
    int n = 0, tail = 0;
    if (!ctx || key.size() != 16 || in.size() % 16 != 0 ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return bytes();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), (int)in.size()) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return bytes();
    out.resize((size_t)(n + tail));
    return out;
}

bytes seal(const std::string &text, const bytes &key)
{
    bytes padded(text.begin(), text.end());
    // Rounds up to whole blocks: 17 bytes give 32 / 16 * 16 = 32, while 16 give 31 / 16 * 16 = 16,
    // so a text that already fits gets no zero byte.
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    return openssl_channel(true, key, padded);
}

std::string private_loopback_address()
{
    std::random_device rd;
    std::uniform_int_distribution<int> second(1, 254), third(0, 255), fourth(1, 254);
    return "127." + std::to_string(second(rd)) + "." + std::to_string(third(rd)) + "." + std::to_string(fourth(rd));
}

bool agent::start(std::string *why, const std::string &address, bool wait_ready)
{
    static int started = 0;
    address_ = address.empty() ? private_loopback_address() : address;
    if (__wrap_SetValue("lan.ip", address_.c_str()) != 0) {
        *why = "cannot set lan.ip in the configuration store";
        return false;
    }
    // The process id and a counter keep logs apart: the second start in process 4242 writes
    // /var/vek.4242.2.log under the device root.
    std::string name = "/var/vek." + std::to_string(getpid()) + "." + std::to_string(++started) + ".log";
    log_path_ = dev_path(name.c_str());
    std::string var = dev_path("/var");
    mkdir(var.c_str(), 0755);

    std::vector<std::string> args = split_words(TEST_EXEC_PREFIX);
    args.push_back(BUILD_DIR "/vek/vek");
    // The program is checked through the last element, because the first may be a word of the
    // prefix.
    if (access(args.back().c_str(), X_OK) != 0) {
        *why = "no agent program at " + args.back();
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and static destructors
        // inherited from the test process, and wait_exit reports 127.
        _exit(127);
    }
    if (!wait_ready)
        return true;
    // Serving, or gone: an agent that ended at start-up is not waited for.
    int64_t end = now_ms() + 20000;
    // The log is read afresh on each turn. wait_exit(0) gives -1 while the child lives, so a
    // status of 0 or more means it has ended, even with a clean exit.
    while (log().find("VEK start loop.") == std::string::npos) {
        int status = wait_exit(0);
        if (status >= 0 || now_ms() > end) {
            *why = (status >= 0 ? "the agent ended at start-up (status " + std::to_string(status) + ")"
                                : std::string("the agent did not come up")) +
                   "; its log:\n" + log();
            stop();
            return false;
        }
        usleep(10000);
    }
    return true;
}

bool agent::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

// An ending by signal is reported as 128 plus its number, so SIGKILL gives 137. Reaping sets pid_
// to -1, which keeps stop from signalling a process id that is no longer the agent's. The -1
// result covers a timeout, no child and a waitpid error alike.
int agent::wait_exit(int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    while (pid_ > 0) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 || now_ms() > end)
            return -1;
        usleep(10000);
    }
    return -1;
}

// May be called repeatedly, as the destructor does after an explicit stop: a closed socket and a
// reaped child are skipped.
void agent::stop()
{
    if (sock_ >= 0) {
        close(sock_);
        sock_ = -1;
    }
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
#ifdef SANITIZE_BUILD
    // This build ends on SIGTERM after its leak check: a leak it reports, or an agent that
    // does not end so, fails the test.
    int status = wait_exit(20000);
    if (status < 0)
        ADD_FAILURE() << "the agent did not end on SIGTERM; its log:\n" << log();
    else if (log().find("LeakSanitizer") != std::string::npos)
        ADD_FAILURE() << "the agent leaks:\n" << log();
    else if (status != 0)
        ADD_FAILURE() << "the agent did not end cleanly on SIGTERM (" << status << "); its log:\n" << log();
#else
    wait_exit(3000);
#endif
    // pid_ is still positive only if wait_exit did not reap the child. SIGKILL can't be caught, so
    // the wait that follows may block.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// Gives an empty string while the file does not exist yet, which the polling callers take as text
// not found.
std::string agent::log() const
{
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks at the log before checking the time, so a timeout of 0 still gets one look.
bool agent::wait_for_log(const std::string &text, int timeout_ms) const
{
    int64_t end = now_ms() + timeout_ms;
    do {
        if (log().find(text) != std::string::npos)
            return true;
        usleep(10000);
    } while (now_ms() < end);
    return false;
}

// Opened on first use and kept until stop. Connecting a UDP socket sends nothing, so success
// doesn't show that the agent is up; it fixes the peer, so that plain send works and datagrams
// from other addresses are not received.
int agent::socket_fd()
{
    if (sock_ >= 0)
        return sock_;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ >= 0 && connect(sock_, (struct sockaddr *)&to, sizeof(to)) != 0) {
        close(sock_);
        sock_ = -1;
    }
    return sock_;
}

std::optional<bytes> agent::exchange(const bytes &datagram, int timeout_ms)
{
    int fd = socket_fd();
    if (fd < 0 || send(fd, datagram.data(), datagram.size(), 0) != (ssize_t)datagram.size())
        return std::nullopt;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so an answer is never cut short.
    bytes buf(MAX_DATAGRAM);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize((size_t)n);
    return buf;
}

std::optional<std::string> agent::command(const std::string &text, int timeout_ms)
{
    std::optional<bytes> answer = exchange(seal(text, key), timeout_ms);
    if (!answer || answer->size() % 16 != 0)
        return std::nullopt;
    bytes plain = openssl_channel(false, key, *answer);
    // If there is no zero byte, as with a text that exactly fills its blocks, the whole plaintext
    // is returned. A failed decryption gives an empty text rather than nullopt.
    return std::string(plain.begin(), std::find(plain.begin(), plain.end(), 0));
}

// The timeout starts anew after each datagram: with 200 ms, arrivals at 150 and 300 ms both count,
// and the count ends after 200 ms of silence.
int agent::count_more(int timeout_ms)
{
    int fd = socket_fd();
    int count = 0;
    struct pollfd p = {fd, POLLIN, 0};
    bytes buf(MAX_DATAGRAM);
    while (fd >= 0 && poll(&p, 1, timeout_ms) > 0 && recv(fd, buf.data(), buf.size(), 0) >= 0)
        ++count;
    return count;
}

void start_or_fail(agent &a, const std::string &address)
{
    std::string why;
    ASSERT_TRUE(a.start(&why, address)) << "the agent did not start: " << why;
}

void agent_test::SetUp()
{
    mkdir(dev_path("/etc").c_str(), 0755);
    // Tests in one process share the device root, so a key file left by an earlier one has to go
    // before the agent starts.
    unlink(dev_path("/etc/vek.key").c_str());
    start_or_fail(agent_);
}

} // namespace vek_test
