// The platform log: prod_debug and its levels.
//
// A line is "<program>[<pid>] <module> <function>:<line>: <message>", written with one
// write() to standard error (so lines of different threads never mix) and sent to
// syslog (under the program's name; dropped when no syslog daemon listens).
//
// Levels per module:
//  - at start, from the environment variable DEBUG_LEVELS: "sentrad=3,portal=4,json=1";
//  - from the device file "/etc/debug_levels", one "module level" per line ('#' starts
//    a comment), which wins over the environment.  The file is looked at (one stat) at
//    most once a second of uptime and re-read when it was changed or replaced, so levels
//    change while a daemon runs; removing the file leaves the environment's levels.
// A module never set has level 0: only its error lines are written.
#include "platform/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/devroot.h"
#include "platform/host/clock_internal.h"
#include "platform/host/host_files.h"

namespace {

constexpr const char *LEVEL_FILE = "/etc/debug_levels";
constexpr size_t LEVEL_FILE_MAX = 64 * 1024;
constexpr size_t MODULE_NAME_MAX = 63;
constexpr int LEVEL_MAX = 9;
constexpr int64_t LEVEL_CHECK_MS = 1000;
constexpr size_t LOG_LINE_MAX = 4096;
constexpr const char *SYSLOG_SOCKET = "/dev/log"; // where syslog() sends, not a device path

using level_map = std::map<std::string, int, std::less<>>;

// Parses one "name" and "level" pair into `levels`; false (and nothing stored) when
// either is not valid.
bool add_level(level_map &levels, const std::string &name, const std::string &value)
{
    if (name.empty() || name.size() > MODULE_NAME_MAX || value.empty())
        return false;
    char *end = nullptr;
    long level = strtol(value.c_str(), &end, 10);
    if (*end != '\0' || level < 0 || level > LEVEL_MAX)
        return false;
    levels[name] = (int)level;
    return true;
}

std::string trimmed(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// "sentrad=3,portal=4,json=1"; bad items are skipped.
level_map parse_env_levels(const char *text)
{
    level_map levels;
    std::string all = text ? text : "";
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            add_level(levels, trimmed(item.substr(0, eq)), trimmed(item.substr(eq + 1)));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return levels;
}

// Lines "module level"; blank lines, comments and bad lines are skipped.
void parse_file_levels(const std::string &text, level_map &levels)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        line = trimmed(line);
        size_t gap = line.find_first_of(" \t");
        if (gap != std::string::npos)
            add_level(levels, line.substr(0, gap), trimmed(line.substr(gap)));
    }
}

class level_table {
public:
    int level_of(const char *module)
    {
        std::lock_guard<std::mutex> guard(lock_);
        int64_t now = host::uptime_ms_cached();
        if (!loaded_) {
            env_ = parse_env_levels(getenv("DEBUG_LEVELS"));
            levels_ = env_;
            loaded_ = true;
            check_file(now);
        } else if (now - last_check_ >= LEVEL_CHECK_MS || now < last_check_) {
            check_file(now);
        }
        auto it = levels_.find(module);
        return it == levels_.end() ? 0 : it->second;
    }

private:
    // Called with lock_ held.
    void check_file(int64_t now)
    {
        last_check_ = now;
        std::string path = dev_path(LEVEL_FILE);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (seen_)
                levels_ = env_;
            seen_ = false;
            return;
        }
        if (seen_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
            st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec)
            return;
        seen_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        size_ = st.st_size;
        mtime_ = st.st_mtim;
        std::string text;
        level_map levels = env_;
        if (host::read_file(path, LEVEL_FILE_MAX, text))
            parse_file_levels(text, levels);
        levels_ = std::move(levels);
    }

    std::mutex lock_;
    bool loaded_ = false;
    int64_t last_check_ = 0;
    level_map env_;
    level_map levels_;
    bool seen_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {0, 0};
};

level_table &levels()
{
    static level_table table;
    return table;
}

void open_syslog_once()
{
    static std::once_flag once;
    std::call_once(once, [] { openlog(get_self_pname(), LOG_PID, LOG_DAEMON); });
}

int syslog_priority(int level)
{
    if (level <= PROD_DBG_ERROR)
        return LOG_ERR;
    return level == PROD_DBG_INFO ? LOG_INFO : LOG_DEBUG;
}

} // namespace

extern "C" const char *get_self_pname(void)
{
    static const std::string name = [] {
        if (program_invocation_short_name && program_invocation_short_name[0])
            return std::string(program_invocation_short_name);
        std::string comm;
        host::read_file("/proc/self/comm", 64, comm);
        return trimmed(comm);
    }();
    return name.c_str();
}

extern "C" int get_dbg_level(const char *module)
{
    if (!module)
        return 0;
    return levels().level_of(module);
}

namespace {

// Formats "<program>[<pid>] <module> <function>:<line>: <message>" into `text` (at most
// `size` - 2 characters, no line end, terminated); its length.  `prefix` gets the length
// of "<program>[<pid>] ", which syslog adds itself.
__attribute__((format(printf, 7, 0))) size_t format_line(char *text, size_t size, size_t *prefix,
                                                          const char *function, int line, const char *module,
                                                          const char *format, va_list ap)
{
    const size_t room = size - 1; // keeps one byte for the line end
    size_t length = 0;
    auto append = [&](int n) {
        if (n > 0)
            length += (size_t)n < room - length ? (size_t)n : room - length - 1;
    };
    append(snprintf(text, room, "%s[%d] ", get_self_pname(), (int)getpid()));
    *prefix = length;
    append(snprintf(text + length, room - length, "%s %s:%d: ", module ? module : "-", function ? function : "-",
                    line));
    size_t head = length;
    append(vsnprintf(text + length, room - length, format, ap));
    while (length > head && text[length - 1] == '\n')
        length--;
    text[length] = '\0';
    return length;
}

} // namespace

extern "C" void prod_debug(const char *function, int line, int level, const char *module, const char *format, ...)
{
    if (!format)
        return;
    if (level > PROD_DBG_ERROR && get_dbg_level(module) < level)
        return;
    int saved_errno = errno;

    char text[LOG_LINE_MAX];
    size_t prefix = 0;
    va_list ap;
    va_start(ap, format);
    size_t length = format_line(text, sizeof(text), &prefix, function, line, module, format, ap);
    va_end(ap);

    open_syslog_once();
    syslog(syslog_priority(level), "%s", text + prefix);

    text[length] = '\n';
    host::write_all(STDERR_FILENO, text, length + 1);
    errno = saved_errno;
}

extern "C" void prod_line_prepare(prod_line_t *out, const char *function, int line, const char *module,
                                  const char *format, ...)
{
    out->length = 0;
    out->syslog_length = 0;
    if (!format)
        return;
    size_t prefix = 0;
    va_list ap;
    va_start(ap, format);
    out->length = format_line(out->text, sizeof(out->text), &prefix, function, line, module, format, ap);
    va_end(ap);
    // What syslog() sends for the line: "<priority>program[pid]: message".
    int n = snprintf(out->syslog_text, sizeof(out->syslog_text), "<%d>%s[%d]: %s",
                     LOG_DAEMON | syslog_priority(PROD_DBG_ERROR), get_self_pname(), (int)getpid(),
                     out->text + prefix);
    if (n > 0)
        out->syslog_length = (size_t)n < sizeof(out->syslog_text) ? (size_t)n : sizeof(out->syslog_text) - 1;
    out->text[out->length++] = '\n';
}

extern "C" void prod_line_write(const prod_line_t *line)
{
    int saved_errno = errno;
    ssize_t rc = write(STDERR_FILENO, line->text, line->length);
    (void)rc; // nothing more can be done about a failed write here
    int fd = line->syslog_length ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        for (size_t i = 0; SYSLOG_SOCKET[i] && i + 1 < sizeof(to.sun_path); i++)
            to.sun_path[i] = SYSLOG_SOCKET[i];
        (void)sendto(fd, line->syslog_text, line->syslog_length, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
        close(fd); // no syslog daemon: the datagram is dropped, as syslog() drops it
    }
    errno = saved_errno;
}

extern "C" void prod_hexdump(const char *title, const void *data, size_t length)
{
    static const char *const MODULE = "hexdump";
    if (get_dbg_level(MODULE) < PROD_DBG_DEBUG)
        return;
    prod_debug(__func__, __LINE__, PROD_DBG_DEBUG, MODULE, "%s (%zu bytes)", title ? title : "", length);
    if (!data)
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t off = 0; off < length; off += 16) {
        char hex[16 * 3 + 1] = "";
        char ascii[16 + 1] = "";
        size_t count = length - off < 16 ? length - off : 16;
        for (size_t i = 0; i < 16; i++) {
            if (i < count) {
                unsigned char c = bytes[off + i];
                snprintf(hex + i * 3, sizeof(hex) - i * 3, "%02x ", c);
                ascii[i] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
            } else {
                snprintf(hex + i * 3, sizeof(hex) - i * 3, "   ");
            }
        }
        ascii[count] = '\0';
        prod_debug(__func__, __LINE__, PROD_DBG_DEBUG, MODULE, "%06zx  %s |%s|", off, hex, ascii);
    }
}
