// Stand-in for the kernel portal module of a simulated device, and its control command.
//
//   portalmod serve <root>                 the module process itself, started empty by
//                                          insmod (devsim/devbin/insmod)
//   portalmod unload <root>                remove it (what rmmod does); exit 2 when it is
//                                          not loaded
//   portalmod state <root>                 print what the module holds, as JSON
//   portalmod calls <root>                 print the calls received, one a line, in order:
//                                          "<call>[ <document>][ -> failed]"
//   portalmod clear-calls <root>           forget the calls received so far
//   portalmod kick <root> <ip>             report the client <ip> gone off line
//   portalmod event <root> <json>          send the event document <json> as it is
//   portalmod fail <root> <call> [count]   refuse the next <count> (default 1) calls of
//                                          <call> ("km_portal_" may be left out); count 0
//                                          stops refusing.  For km_portal_user_rcv_msg the
//                                          next <count> receives of every listener fail.
//
// <root> is the device root ("" for the real paths).  The module keeps exactly what the
// documents set: authorised users with their temporary mark, the IP, MAC and URL white
// lists, the redirect entries, the portal and access-point switches and the two timers,
// and in the device's own network namespace enforces them with nftables (module.h says
// how; "state" then shows what nftables holds).  It refuses a document without the
// members its call reads.  Removing the module deletes its table and closes every event
// connection, so their readers get an error, as after a real module reload.  The module
// also ends by itself when its socket file disappears (its device root was removed), so
// a crashed test leaves no process behind for long.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/km_wire.h"
#include "platform/host/unix_socket.h"
#include "devsim/portalmod/module.h"

namespace {

constexpr const char *LOCK_PATH = "/var/run/portal_module.lock";
constexpr const char *LOG_PATH = "/var/run/portal_module.log";
constexpr int EXIT_NOT_LOADED = 2; // also "already loaded", for serve

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

host::unique_fd listen_on(const std::string &path)
{
    host::unix_address addr;
    if (!addr.set(path)) {
        fprintf(stderr, "portalmod: cannot use the socket path %s: %s\n", path.c_str(), strerror(errno));
        return host::unique_fd();
    }
    unlink(path.c_str());
    host::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    mode_t old_mask = umask(077);
    bool ok = fd.valid() && bind(fd.get(), addr.addr(), addr.size()) == 0 &&
              listen(fd.get(), 64) == 0;
    umask(old_mask);
    if (!ok) {
        fprintf(stderr, "portalmod: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        fd.reset();
    }
    return fd;
}

// The module process (what insmod starts, in the background): says "ready" on standard
// output once it accepts calls, or "busy" when a module is loaded already, then closes
// standard output and serves until it is removed.
int serve()
{
    std::string lock_path = dev_path(LOCK_PATH), socket_path = dev_path(km_wire::SOCKET_PATH);
    if (!host::make_parent_dirs(lock_path)) {
        fprintf(stderr, "portalmod: cannot create the folder of %s\n", lock_path.c_str());
        return 1;
    }
    host::unique_fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid())
        return 1;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return 1;
        printf("busy\n");
        return EXIT_NOT_LOADED;
    }
    host::unique_fd listen_fd = listen_on(socket_path);
    if (!listen_fd.valid())
        return 1;
    setsid();
    signal(SIGPIPE, SIG_IGN);
    host::unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    host::unique_fd log_fd(open(dev_path(LOG_PATH).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log_fd.valid())
        dup2(log_fd.get(), 2);
    printf("ready\n");
    fflush(stdout);
    if (null_fd.valid()) {
        dup2(null_fd.get(), 0);
        dup2(null_fd.get(), 1);
    }
    null_fd.reset();
    log_fd.reset();
    portalmod::portal_module module(std::move(lock), std::move(listen_fd), socket_path);
    module.load();
    struct sigaction action = {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    module.run(stop_requested);
    return 0;
}

int control(const char *op, const std::string &payload)
{
    std::string text;
    int status = km_wire::request(op, payload, &text);
    if (status == ENOENT || status == ECONNREFUSED) {
        fprintf(stderr, "portalmod: the portal module is not loaded\n");
        return EXIT_NOT_LOADED;
    }
    if (status != 0) {
        fprintf(stderr, "portalmod: %s refused: %s%s%s\n", op, strerror(status), text.empty() ? "" : ": ",
                text.c_str());
        return 1;
    }
    if (strcmp(op, "kick") == 0 || strcmp(op, "event") == 0)
        printf("%s listener(s) reached\n", text.c_str());
    else if (!text.empty())
        printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
    return 0;
}

int usage()
{
    fprintf(stderr,
            "usage: portalmod serve|unload|state|calls|clear-calls <root>\n"
            "       portalmod kick <root> <ip>\n"
            "       portalmod event <root> <json object>\n"
            "       portalmod fail <root> <call> [count]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    // The host platform puts every device path under DEVICE_ROOT.
    setenv("DEVICE_ROOT", argv[2], 1);
    if (cmd == "serve" && argc == 3)
        return serve();
    if ((cmd == "unload" || cmd == "state" || cmd == "calls" || cmd == "clear-calls") && argc == 3)
        return control(cmd.c_str(), "");
    if ((cmd == "kick" || cmd == "event") && argc == 4)
        return control(cmd.c_str(), argv[3]);
    if (cmd == "fail" && (argc == 4 || argc == 5))
        return control("fail", std::string(argv[3]) + (argc == 5 ? std::string(" ") + argv[4] : ""));
    return usage();
}
