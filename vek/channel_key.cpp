#include "vek/channel_key.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct channel_key_t {
    uint8_t bytes[VEK_KEY_SIZE];
};

// The default is the 16 character codes of "Qm7rWx2Lp9Kz4Nc8".
const channel_key_t k_default_key = {{'Q', 'm', '7', 'r', 'W', 'x', '2', 'L', 'p', '9', 'K', 'z', '4', 'N', 'c', '8'}};
channel_key_t g_key = k_default_key;

struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

const uint8_t *vek_channel_key(void) { return g_key.bytes; }

void vek_channel_key_reset(void) { g_key = k_default_key; }

int vek_channel_key_load(const char *path, char *why, size_t why_size)
{
    if (why && why_size)
        why[0] = '\0';
    if (!path || !path[0]) {
        snprintf(why, why_size, "no key file path");
        return -1;
    }
    // A link is followed (a device with a read-only root links such files elsewhere);
    // the checks below are made on what was opened, the link's target.
    fd_owner f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) {
        struct stat link;
        if (errno == ENOENT && lstat(path, &link) != 0)
            return 0;
        if (errno == ENOENT) {
            snprintf(why, why_size, "the key file is a link to nothing");
            return -1;
        }
        snprintf(why, why_size, "cannot open the key file (%s)", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(why, why_size, "the key file is not a regular file");
        return -1;
    }
    // Whatever its owner (an image's files may carry its builder's user id): only that
    // nobody else may read or change it.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        snprintf(why, why_size, "the key file is open to group or others (mode %03o, want 600)",
                 (unsigned)(st.st_mode & 0777));
        return -1;
    }
    // 16 key bytes and an optional line end; one byte more tells an over-long file.
    uint8_t buf[VEK_KEY_SIZE + 3];
    size_t n = 0;
    while (n < sizeof(buf)) {
        ssize_t r = read(f.fd, buf + n, sizeof(buf) - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            snprintf(why, why_size, "cannot read the key file (%s)", strerror(errno));
            return -1;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    if (n > VEK_KEY_SIZE && buf[n - 1] == '\n')
        --n;
    if (n > VEK_KEY_SIZE && buf[n - 1] == '\r')
        --n;
    if (n != VEK_KEY_SIZE) {
        snprintf(why, why_size, "the key file must hold exactly %d bytes", VEK_KEY_SIZE);
        return -1;
    }
    // 15 characters and a line end are not a key that ends in a line feed but a key one
    // character short.
    if (buf[VEK_KEY_SIZE - 1] == '\n' || buf[VEK_KEY_SIZE - 1] == '\r') {
        snprintf(why, why_size, "the key ends in a line end: %d bytes are needed before it", VEK_KEY_SIZE);
        return -1;
    }
    memcpy(g_key.bytes, buf, sizeof(g_key.bytes));
    return 1;
}
