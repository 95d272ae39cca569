// The record of handled deliveries (delivered_record in bus_internal.h): 64 KiB mapped
// from a file, so what the bus thread writes is in the file the moment it is written and
// survives the process being killed.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/bus_internal.h"
#include "platform/host/host_files.h"

namespace host_bus {

namespace {

constexpr size_t kBytes = delivered_record::slots * 16;

} // namespace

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
    map_ = static_cast<entry *>(mapped);
    return true;
}

// FNV-1a, 64 bits, over the topic, a separating zero and the payload.
uint64_t delivered_record::hash(const char *topic, const void *payload, int len)
{
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    mix(reinterpret_cast<const unsigned char *>(topic), strlen(topic) + 1);
    if (payload && len > 0)
        mix(static_cast<const unsigned char *>(payload), (size_t)len);
    return h;
}

bool delivered_record::contains(int mid, uint64_t h) const
{
    if (!map_ || mid <= 0)
        return false;
    const entry &e = map_[(uint32_t)mid % slots];
    return e.mid == (uint32_t)mid && e.hash == h;
}

void delivered_record::add(int mid, uint64_t h)
{
    if (!map_ || mid <= 0)
        return;
    entry &e = map_[(uint32_t)mid % slots];
    e.mid = (uint32_t)mid;
    e.hash = h;
}

void delivered_record::clear()
{
    if (map_)
        memset(map_, 0, kBytes);
}

} // namespace host_bus
