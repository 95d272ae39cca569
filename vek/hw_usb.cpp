// USB check: the read rate of a test file on a USB storage device.
//
// The station names the test file relative to the storage device's mount point; a name
// that could leave the mount point (a leading "/" or a ".." component) is refused, and
// the file is opened without following a symbolic link on the stick (any link there
// makes the file count as missing).  The
// messages go to standard output, without the console log's prefix.
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/util.h"
#include "vek/hardware.h"

namespace {

const char k_drop_caches[] = "/proc/sys/vm/drop_caches";
enum { USB_BUSES = 3, ID_FILE_SIZE = 256, RATE_TEXT_SIZE = 32, READ_CHUNK = 64 * 1024 };

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_owner = std::unique_ptr<FILE, file_closer>;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

// Writes `value` into the kernel's cache switch (3: drop the page cache, 0: done).
void drop_caches(int value)
{
    char path[VEK_USB_PATH_SIZE];
    if (vek_shell_device_path(k_drop_caches, path, sizeof(path)) == 0)
        doSystemCmd("echo %d > %s", value, path);
}

// The bytes of a sysfs identifier file (at most ID_FILE_SIZE - 1), or -1.
int read_id_file(int bus, const char *name, char *text)
{
    char device_path[64];
    snprintf(device_path, sizeof(device_path), "/sys/bus/usb/devices/%d-1/%s", bus, name);
    std::string real = dev_path(device_path);
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, ID_FILE_SIZE - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return (int)n;
}

// The size that checkFileExist() gives for what `st` describes.
int size_of(const struct stat &st)
{
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return 0;
    long long size = (long long)st.st_size;
    if (size == 0)
        return 1;
    return size > INT32_MAX ? INT32_MAX : (int)size;
}

// Opens the test file `name` beneath the device path `mount_point` (read-only, with the
// close-on-exec flag) without following a symbolic link anywhere on the way: a link on
// the stick could lead out of the mount point.  The descriptor, or -1.
int open_beneath(const char *mount_point, const char *name)
{
    std::string root = dev_path(mount_point);
    int dir = root.empty() ? -1 : open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *p = name;
    while (dir >= 0) {
        while (*p == '/')
            ++p;
        size_t n = strcspn(p, "/");
        std::string part(p, n);
        p += n;
        while (*p == '/')
            ++p;
        bool last = *p == '\0';
        if (part.empty() || part == ".") {
            if (last)
                return dir;
            continue;
        }
        // Non-blocking, so that a FIFO on the stick cannot hold the agent.
        int next = openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
        close(dir);
        dir = next;
        if (last)
            return dir;
    }
    return -1;
}

// checkFileExist() of the test file, opened as open_beneath() opens it: 0 when it is
// not there, or is reached through a link.
int test_file_size(const char *mount_point, const char *name)
{
    int fd = open_beneath(mount_point, name);
    if (fd < 0)
        return 0;
    struct stat st;
    int size = fstat(fd, &st) == 0 ? size_of(st) : 0;
    close(fd);
    return size;
}

// The mount table line that holds the test file: its device, mount point, joined path
// and the file's size.  A line too long for the buffer is skipped whole, as is one whose
// joined path would not fit.
struct usb_mount_t {
    char device[VEK_USB_FIELD_SIZE];
    char mount_point[VEK_USB_FIELD_SIZE];
    char path[VEK_USB_PATH_SIZE];
    int size;
};

void find_test_file(FILE *table, const char *name, usb_mount_t *found)
{
    char line[VEK_USB_PATH_SIZE];
    bool continued = false;
    while (fgets(line, sizeof(line), table)) {
        bool whole = strchr(line, '\n') || feof(table);
        bool skip = continued;
        continued = !whole;
        if (!skip && whole && sscanf(line, " %255s %255s", found->device, found->mount_point) == 2 &&
            strncmp(found->device, "/dev/sd", 7) == 0) {
            int n = snprintf(found->path, sizeof(found->path), "%s/%s", found->mount_point, name);
            if (n > 0 && (size_t)n < sizeof(found->path)) {
                found->size = test_file_size(found->mount_point, name);
                if (found->size != 0)
                    return;
            }
        }
        memset(found, 0, sizeof(*found));
    }
    memset(found, 0, sizeof(*found));
}

// Opens the mount table once a USB device is there: polls once a second for up to
// VEK_USB_WAIT_SECONDS; null when none came (or the table could not be opened).
file_owner wait_for_usb_mounts()
{
    for (int waited = 0;; ++waited) {
        int vendor = 0, product = 0;
        if (getUsbID(&vendor, &product)) {
            say("pid = %04x: vid = %04x\n", (unsigned)product, (unsigned)vendor);
            file_owner table(fopen(dev_path("/proc/mounts").c_str(), "re"));
            if (table)
                return table;
            if (waited >= VEK_USB_WAIT_SECONDS) {
                say("cannot open the mount table.\n");
                return nullptr;
            }
        } else if (waited >= VEK_USB_WAIT_SECONDS) {
            say("no usb device found.\n");
            return nullptr;
        }
        sleep(1);
    }
}

// Reads the whole test file and discards it; false when it cannot be read to the end.
bool read_whole_file(const char *mount_point, const char *name)
{
    int fd = open_beneath(mount_point, name);
    if (fd < 0)
        return false;
    std::vector<char> chunk(READ_CHUNK);
    ssize_t n;
    while ((n = read(fd, chunk.data(), chunk.size())) > 0)
        ;
    close(fd);
    return n == 0;
}

int usb_read_test(char **words)
{
    if (!words || !words[3] || !words[3][0])
        return 1;
    char name[VEK_USB_NAME_SIZE];
    snprintf(name, sizeof(name), "%s", words[3]);
    char rate[RATE_TEXT_SIZE] = {0};
    return readUsb(name, rate, sizeof(rate)) == 1 ? 0 : 1;
}

} // namespace

bool vek_usb_name_is_safe(const char *name)
{
    if (!name || !name[0] || name[0] == '/')
        return false;
    for (const char *p = name; *p;) {
        size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p += n;
        if (*p == '/')
            ++p;
    }
    return true;
}

int32_t vek_usb_rate(int32_t size, int32_t elapsed_us) { return size / (elapsed_us < 1 ? 1 : elapsed_us); }

int checkFileExist(const char *path)
{
    char real[VEK_USB_PATH_SIZE + 512];
    struct stat st;
    if (dev_path_into(path, real, sizeof(real)) != 0 || stat(real, &st) != 0)
        return 0;
    return size_of(st);
}

int getUsbID(int *vendor, int *product)
{
    char text[ID_FILE_SIZE];
    for (int bus = 1; bus <= USB_BUSES; ++bus) {
        if (read_id_file(bus, "idProduct", text) <= 4)
            continue;
        *product = (int)strtol(text, nullptr, 16);
        if (read_id_file(bus, "idVendor", text) <= 4)
            continue;
        *vendor = (int)strtol(text, nullptr, 16);
        return 1;
    }
    return 0;
}

int readUsb(const char *name, char *rate_text, size_t rate_size)
{
    if (!vek_usb_name_is_safe(name)) {
        say("bad test file name.\n");
        return 0;
    }
    file_owner table = wait_for_usb_mounts();
    if (!table)
        return 0;
    usb_mount_t found;
    memset(&found, 0, sizeof(found));
    find_test_file(table.get(), name, &found);
    table.reset();
    if (!found.device[0] || !found.mount_point[0])
        return 0;

    say("devname=%s, mount path=%s\n", found.device, found.mount_point);
    if (checkFileExist(found.mount_point) == 0) {
        say("no mount dir found.\n");
        return 0;
    }
    if (found.size == 0) {
        say("no test file found.\n");
        return 0;
    }
    drop_caches(3);
    drop_caches(3);

    struct timeval start, end;
    gettimeofday(&start, nullptr);
    bool read = read_whole_file(found.mount_point, name);
    gettimeofday(&end, nullptr);
    say("start.tv_sec=%u,end.tv_sec=%u,start.tv_usec=%u,end.tv_usec=%u\n", (unsigned)start.tv_sec, (unsigned)end.tv_sec,
        (unsigned)start.tv_usec, (unsigned)end.tv_usec);
    if (!read) {
        say("cannot read the test file.\n");
        drop_caches(0);
        return 0;
    }
    int64_t elapsed =
        ((int64_t)end.tv_sec - (int64_t)start.tv_sec) * 1000000 + (int64_t)end.tv_usec - (int64_t)start.tv_usec;
    int32_t diff_time = (int32_t)elapsed;
    snprintf(rate_text, rate_size, "%" PRId32, vek_usb_rate(found.size, diff_time));
    say("usb test result:total=%" PRId32 ",diff_time=%" PRId32 ",%s\n", (int32_t)found.size, diff_time, rate_text);
    drop_caches(0);
    return 1;
}

int set_usb(char **words) { return usb_read_test(words); }

int set_usb_3(char **words, char *reply) { return usb_read_test(words); }
