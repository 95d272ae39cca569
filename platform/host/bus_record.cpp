// The record of handled deliveries (delivered_record in bus_internal.h): 64 KiB mapped
// from a file, so what the bus thread writes is in the file the moment it is written and
// survives the process being killed.  Also the text form of message ids.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/bus_internal.h"
#include "platform/host/host_files.h"

namespace host_bus {

namespace {

constexpr size_t kBytes = delivered_record::slots * sizeof(message_id);
constexpr size_t kIdChars = 33;

bool parse_hex64(const char *text, uint64_t *value)
{
    uint64_t v = 0;
    for (int i = 0; i < 16; i++) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else
            return false;
        v = v << 4 | digit;
    }
    *value = v;
    return true;
}

} // namespace

std::string format_id(const message_id &id)
{
    char text[kIdChars + 1];
    snprintf(text, sizeof text, "%016" PRIx64 "-%016" PRIx64, id.origin, id.seq);
    return text;
}

bool parse_id(const char *text, message_id *id)
{
    if (!text || strnlen(text, kIdChars + 1) != kIdChars || text[16] != '-')
        return false;
    message_id parsed;
    if (!parse_hex64(text, &parsed.origin) || !parse_hex64(text + 17, &parsed.seq) || parsed.empty())
        return false;
    *id = parsed;
    return true;
}

delivered_record::~delivered_record()
{
    if (map_)
        munmap(map_, kBytes);
}

bool delivered_record::open(const std::string &path)
{
    if (map_ || !host::make_parent_dirs(path))
        return map_ != nullptr;
    host::unique_fd fd = host::open_private(path, O_RDWR);
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return false;
    // A file of another size (new, or cut short) starts empty.
    if ((size_t)st.st_size != kBytes &&
        (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), (off_t)kBytes) != 0))
        return false;
    void *mapped = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return false;
    map_ = static_cast<message_id *>(mapped);
    return true;
}

uint32_t delivered_record::slot_of(const message_id &id)
{
    // The origin is random already; the sequence numbers of one origin take the slots in turn.
    return (uint32_t)((id.origin ^ (id.origin >> 32) ^ id.seq) % slots);
}

bool delivered_record::contains(const message_id &id) const
{
    return map_ && !id.empty() && map_[slot_of(id)] == id;
}

void delivered_record::add(const message_id &id)
{
    if (map_ && !id.empty())
        map_[slot_of(id)] = id;
}

} // namespace host_bus
