// The format of /etc/ld.so.cache (ldconfig's "glibc-ld.so.cache" 1.1):
//   header  "glibc-ld.so.cache" "1.1", then u32 nlibs, u32 len_strings,
//           u8 flags, 3 bytes, u32 extension offset, 3 u32: 48 bytes
//   nlibs entries of 24 bytes: i32 flags, u32 key, u32 value, u32, u64 hwcap
//   strings; key (the file name) and value (its absolute path) are offsets
//   from the header's start.
// An older cache starts with the "ld.so-1.7.0" table (16-byte header whose
// u32 at 12 is its count, 12-byte entries) and holds the new one after it, at the next multiple of 8.
#include "ld_cache.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace terv_loader {

namespace {

constexpr char new_magic[] = "glibc-ld.so.cache1.1";  // magic and version, 20 bytes
constexpr char old_magic[] = "ld.so-1.7.0";           // 11 bytes
constexpr size_t new_header = 48, new_entry = 24, old_header = 16, old_entry = 12;
constexpr size_t largest_cache = 64u << 20;  // far beyond any real one

uint32_t u32_at(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The NUL-terminated string at offset `at` of [base, base + size), or null.
const char* string_at(const char* base, size_t size, uint32_t at) {
    if (at >= size) return nullptr;
    return memchr(base + at, 0, size - at) != nullptr ? base + at : nullptr;
}

}  // namespace

bool visit_cache_image(const char* data, size_t size, CacheVisit visit, void* context) {
    size_t start = 0;
    if (size >= old_header && memcmp(data, old_magic, sizeof old_magic - 1) == 0) {
        uint64_t old_end = old_header + static_cast<uint64_t>(u32_at(data + 12)) * old_entry;
        if (old_end > size) return false;
        start = static_cast<size_t>((old_end + 7) & ~uint64_t{7});
    }
    if (start > size || size - start < new_header ||
        memcmp(data + start, new_magic, sizeof new_magic - 1) != 0)
        return false;
    const char* base = data + start;
    const size_t span = size - start;
    const uint64_t count = u32_at(base + 20);
    if (count > (span - new_header) / new_entry) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const char* e = base + new_header + i * new_entry;
        const char* name = string_at(base, span, u32_at(e + 4));
        const char* path = string_at(base, span, u32_at(e + 8));
        if (name == nullptr || path == nullptr || path[0] != '/') continue;
        if (visit(name, path, context)) return true;
    }
    return false;
}

SystemCache::SystemCache() {
    int fd = open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) <= largest_cache) {
        void* image = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (image != MAP_FAILED) {
            data_ = static_cast<const char*>(image);
            size_ = static_cast<size_t>(st.st_size);
        }
    }
    close(fd);
}

SystemCache::~SystemCache() {
    if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

}  // namespace terv_loader
