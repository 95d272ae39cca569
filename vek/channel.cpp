// The encrypted command channel: UDP socket, receive loop, word splitting and replies.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/cfg.h"
#include "platform/util.h"
#include "vek/log.h"
#include "vek/vek.h"

namespace {

// Receives encrypted datagrams one at a time, runs the command in each and sends an encrypted
// answer to its sender. vek_open_channel supplies the bound socket, vek_receive_loop reads from it
// without end, and vek_serve_datagram opens, splits, executes and answers. Apart from the fixed
// "qca", the command words point into that function's local text buffer and are valid only during
// the call. The log memories are shared and have no lock, so this code relies on a single thread.
const char k_too_long[] = "Exceeded the maximum data length";

// Log suppression: a text repeated within a second is logged once.
struct log_memory_t {
    char text[VEK_TEXT_SIZE];
    int64_t at; // uptime of the last log line
};
log_memory_t g_recv_log;
log_memory_t g_send_log;

void remember(log_memory_t &m, const char *text) { snprintf(m.text, sizeof(m.text), "%s", text); }

// Closes the socket on every early return. release() hands the descriptor to the caller and leaves
// -1, so the destructor then does nothing.
struct socket_owner {
    int fd;
    ~socket_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

void log_received(const char *func, const char *text)
{
    int64_t now = get_sys_uptime();
    // A text logged at 100 is skipped at 101 and logged again at 102. Skipped repeats do not move
    // the time, so a steadily repeated command still shows up.
    if (strcmp(text, g_recv_log.text) != 0 || now - g_recv_log.at > 1) {
        VEK_LOG_AS(func, "recv << [%s]", text);
        remember(g_recv_log, text);
        g_recv_log.at = now;
    }
}

} // namespace

// Splits in place at spaces; quoted spaces do not split, and the quotes stay in the word. A
// leading space yields an empty first word. The array needs VEK_MAX_WORDS entries. An unmatched
// quote returns 0, though text and words may already have been changed.
int getArgv(char *text, char **words)
{
    if (!text || !words)
        return 0;
    char *p = text;
    int count = 0;
    while (*p) {
        words[count] = p;
        while (*p && *p != ' ') {
            if (*p == '"') {
                char *close = strchr(p + 1, '"');
                if (!close)
                    return 0;
                p = close;
            }
            ++p;
        }
        if (*p == ' ') {
            *p++ = '\0';
            while (*p == ' ')
                ++p;
        }
        // The last word is already terminated here; any text beyond the limit is dropped.
        if (++count >= VEK_MAX_WORDS)
            break;
    }
    return count;
}

int vek_split_command(char *text, char **words)
{
    // Unused entries must be null because the dispatcher tests words[1] and words[2] without
    // looking at the count.
    memset(words, 0, VEK_MAX_WORDS * sizeof(words[0]));
    // Only the prefix is compared, and the whole text, prefix included, becomes the second word,
    // unsplit.
    if (strncmp(text, "qca", 3) == 0) {
        words[0] = const_cast<char *>("qca");
        words[1] = text;
        return 2;
    }
    int count = getArgv(text, words);
    // An unmatched quote makes no command at all: no word stays for the dispatcher.
    if (count == 0)
        memset(words, 0, VEK_MAX_WORDS * sizeof(words[0]));
    return count;
}

void vek_encrypt_and_send(int sock, const struct sockaddr_in *to, const char *format, ...)
{
    char text[VEK_TEXT_SIZE] = {0};
    uint8_t cipher[VEK_RECV_SIZE] = {0};
    va_list ap;
    va_start(ap, format);
    // A longer reply is cut to VEK_TEXT_SIZE - 1 characters.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);

    int64_t now = get_sys_uptime();
    if (strcmp(text, g_send_log.text) != 0 || now - g_send_log.at > 1) {
        VEK_LOG("send >> [%s]", text);
        g_send_log.at = now;
    }
    remember(g_send_log, text);

    int length = vek_wire_seal(text, cipher, sizeof(cipher));
    if (sendto(sock, cipher, (size_t)length, 0, (const struct sockaddr *)to, sizeof(*to)) < 0) {
        // Saved first, since the calls that follow may change errno.
        int err = errno;
        VEK_ERR("Failed(%d) to send [%s], %s.", err, text, strerror(err));
    }
}

// Removes "\n" and "\r\n" but keeps a lone "\r": "a\r\nb\rc\n" becomes "ab\rc".
void vekDelNewLineChars(char *text, int size)
{
    if (!text || size <= 0 || size > VEK_TEXT_SIZE)
        return;
    char work[VEK_TEXT_SIZE] = {0};
    int out = 0;
    for (int i = 0; i < size && text[i]; ++i) {
        if (text[i] == '\n')
            continue;
        if (text[i] == '\r' && i + 1 < size && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        work[out++] = text[i];
    }
    memset(text, 0, (size_t)size);
    // Keeps room for the terminator: four unterminated characters with size 4 come back as three.
    memcpy(text, work, (size_t)(out < size ? out : size - 1));
}

void vek_serve_datagram(const char *func, int sock, const uint8_t *data, ssize_t length,
                        const struct sockaddr_in *from)
{
    char text[VEK_TEXT_SIZE];
    // The length is tested first because it may exceed the bytes actually held in data; an
    // over-long datagram is never opened.
    if (length > VEK_TEXT_SIZE || vek_wire_open(data, (int)length, text) != 0) {
        VEK_ERR_AS(func, "%s", k_too_long);
        vek_encrypt_and_send(sock, from, "error:%s", k_too_long);
        return;
    }
    log_received(func, text);

    char *words[VEK_MAX_WORDS];
    int count = vek_split_command(text, words);
    char reply[VEK_TEXT_SIZE] = {0};
    int result = vekProcess(count, words, reply, sizeof(reply));
    // Result 0 discards the reply text. An unmatched quote gives a count of 0, which vekProcess
    // turns into 1 and so a bare "error:".
    if (result == 0)
        vek_encrypt_and_send(sock, from, "success");
    else if (result == -1)
        vek_encrypt_and_send(sock, from, "success:%s", reply);
    else
        vek_encrypt_and_send(sock, from, "error:%s", reply);
    vek_log_forget_values();
}

// Returns a socket bound to the configured LAN address, which the caller then owns, or -1 after
// logging the failure.
int vek_open_channel(const char *func)
{
    char lan_ip[20] = {0};
    GetValue("lan.ip", lan_ip);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(VEK_PORT);
    addr.sin_addr.s_addr = inet_addr(lan_ip);

    socket_owner sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        int err = errno;
        VEK_ERR_AS(func, "Failed(%d) to create socket, %s.", err, strerror(err));
        return -1;
    }
    int on = 1;
    // Has to precede bind, which is where the option takes effect.
    if (setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        int err = errno;
        VEK_ERR_AS(func, "Failed(%d) to setsockopt SO_REUSEADDR, %s.", err, strerror(err));
        return -1;
    }
    if (bind(sock.fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        int err = errno;
        VEK_ERR_AS(func, "Failed(%d) to bind socket, %s.", err, strerror(err));
        return -1;
    }
    return sock.release();
}

void vek_receive_loop(const char *func, int sock)
{
    for (;;) {
        // At most VEK_TEXT_SIZE bytes are read; MSG_TRUNC gives the real length, so an
        // over-long datagram is refused rather than cut.
        uint8_t buffer[VEK_RECV_SIZE] = {0};
        struct sockaddr_in from;
        memset(&from, 0, sizeof(from));
        // Reset on each pass because recvfrom overwrites it with the sender's address size.
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(sock, buffer, VEK_TEXT_SIZE, MSG_TRUNC, (struct sockaddr *)&from, &from_len);
        // A failed receive is logged and retried; it does not end the loop.
        if (n < 0) {
            VEK_ERR_AS(func, "recvfrom error : %s.\n", strerror(errno));
            fflush(stdout);
            continue;
        }
        vek_serve_datagram(func, sock, buffer, n, &from);
    }
}
