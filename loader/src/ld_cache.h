// The system's own list of its shared libraries, /etc/ld.so.cache, as
// ldconfig writes it: the loader looks a file name up there itself and loads
// the file by its absolute path, so that no search by bare name (which would
// take the relative and empty entries of LD_LIBRARY_PATH) is ever made.
#pragma once

#include <stddef.h>

namespace terv_loader {

// Calls visit(name, path, context) for each entry of the cache image at
// data[0, size) whose path is absolute, in the cache's order, until visit
// returns true; returns whether one did. Reads nothing outside
// data[0, size): a malformed image visits nothing more.
using CacheVisit = bool (*)(const char* name, const char* path, void* context);
bool visit_cache_image(const char* data, size_t size, CacheVisit visit, void* context);

// The system's cache file, mapped for reading while the object lives; empty
// when it cannot be read.
class SystemCache {
public:
    SystemCache();
    ~SystemCache();
    SystemCache(const SystemCache&) = delete;
    SystemCache& operator=(const SystemCache&) = delete;

    bool visit(CacheVisit v, void* context) const {
        return data_ != nullptr && visit_cache_image(data_, size_, v, context);
    }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace terv_loader
