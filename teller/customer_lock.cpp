#include "customer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lock_file.h"

namespace teller {

namespace {

// FNV-1a over "FIRST\0LAST", folded into the lock file's range for customers.
long lock_byte_for(const std::string& first, const std::string& last) {
    std::string key = first;
    key.push_back('\0');
    key += last;
    uint64_t hash = 14695981039346656037ull;
    for (char ch : key) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ull;
    }
    return customer_lock_first_byte + static_cast<long>(hash % customer_lock_bytes);
}

bool set_lock(int fd, long byte, short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int rc;
    do rc = fcntl(fd, F_OFD_SETLKW, &fl);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

CustomerLocks::~CustomerLocks() {
    if (fd_ >= 0) close(fd_);
}

bool CustomerLocks::open(std::string* why) {
    fd_ = open_lock_file(why);
    return fd_ >= 0;
}

CustomerLocks::Held::Held(const CustomerLocks& locks, const std::string& first,
                          const std::string& last)
    : fd_(locks.fd_), byte_(lock_byte_for(first, last)) {
    ok_ = set_lock(fd_, byte_, F_WRLCK);
    if (!ok_) why_ = std::string("cannot lock the customer's account: ") + strerror(errno);
}

CustomerLocks::Held::~Held() {
    if (ok_) set_lock(fd_, byte_, F_UNLCK);
}

}  // namespace teller
