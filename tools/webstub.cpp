// Stand-in of the device's web server for a simulated device.
//
//   webstub [-a <address>] [-p <port>] [-o <file>]
//
// Listens on <address>:<port> (default 127.0.0.1:80), answers every HTTP request with
// "200 OK", and appends the request target of each ("/goform/localMsg?msg=...&data=...")
// as one line to <file> (default the device file /var/log/webstub.log), so that tests and
// users see exactly which notifications the daemons sent.  Connections are kept alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/devroot.h"

namespace {

constexpr size_t MAX_REQUEST = 64 * 1024;

// Serializes writers of the log, as each connection has its own thread. The path itself is set
// before the first thread starts and not changed afterwards.
std::mutex log_mutex;
std::string log_file;

void record(const std::string &target)
{
    // Held from open to close, so lines of concurrent requests cannot mix. If the file cannot be
    // opened the line is dropped, yet the request is still answered.
    std::lock_guard<std::mutex> lock(log_mutex);
    FILE *f = fopen(log_file.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", target.c_str());
    fclose(f);
}

bool send_all(int fd, const char *data, size_t len)
{
    // send may take only part of the data, so the rest is offered again until nothing is left.
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Serves one connection until the peer closes it or sends something unreadable.
void serve(int fd)
{
    // Outlives a single request: bytes received beyond one request stay here as the start of the
    // next.
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each read, so the buffer can pass the limit by up to one chunk.
            if (buf.size() > MAX_REQUEST)
                goto done;
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                goto done;
            buf.append(chunk, (size_t)n);
        }
        {
            std::string head = buf.substr(0, head_end);
            size_t body_len = 0;
            size_t cl = head.find("\r\nContent-Length:");
            if (cl == std::string::npos)
                cl = head.find("\r\ncontent-length:");
            // 17 is the length of the matched text, line break and colon included; strtoul skips
            // the blank after it. Without the header the body counts as empty.
            if (cl != std::string::npos)
                body_len = strtoul(head.c_str() + cl + 17, nullptr, 10);
            if (body_len > MAX_REQUEST)
                goto done;
            // The body is not used, but must be read in full or its bytes would be parsed as the
            // next request. With head_end 100 and a 5-byte body, 109 bytes are awaited and later
            // erased.
            while (buf.size() < head_end + 4 + body_len) {
                ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0)
                    goto done;
                buf.append(chunk, (size_t)n);
            }
            // The target lies between the first two blanks: "GET /a HTTP/1.1" gives "/a".
            size_t sp1 = head.find(' ');
            size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
            if (sp2 == std::string::npos)
                goto done;
            // Recorded before answering, so a client that has its answer can already find its line
            // in the log.
            record(head.substr(sp1 + 1, sp2 - sp1 - 1));
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
            if (!send_all(fd, answer, sizeof(answer) - 1))
                goto done;
            buf.erase(0, head_end + 4 + body_len);
        }
    }
done:
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    const char *address = "127.0.0.1";
    int port = 80;
    // Only this default goes through dev_path; a path given with -o is used as it stands.
    log_file = dev_path("/var/log/webstub.log");
    int opt;
    while ((opt = getopt(argc, argv, "a:p:o:")) != -1) {
        switch (opt) {
        case 'a': address = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'o': log_file = optarg; break;
        default:
            fprintf(stderr, "usage: %s [-a address] [-p port] [-o file]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (fd < 0 || inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0) {
        perror("webstub");
        return 1;
    }
    fprintf(stderr, "webstub: listening on %s:%d, recording to %s\n", address, port, log_file.c_str());
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        // The thread takes over the descriptor, which serve closes. An idle kept-alive connection
        // therefore does not hold up new ones.
        std::thread(serve, c).detach();
    }
}
