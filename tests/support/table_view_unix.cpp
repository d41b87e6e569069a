// The table view on POSIX systems: the table object under /dev/shm.
#include "table_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace terv_test {

namespace {

std::string table_path() { return TERV_TABLE_PATH_PREFIX + std::to_string(geteuid()); }

}  // namespace

TableView::TableView() {
    // Opened without O_CREAT, so looking never makes a table: with no object there, table() stays
    // null.
    int fd = open(table_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so the destructor has only to unmap.
    close(fd);
    if (p != MAP_FAILED) table_ = static_cast<const terv::SharedTable*>(p);
}

TableView::~TableView() {
    if (table_ != nullptr) munmap(const_cast<terv::SharedTable*>(table_), sizeof *table_);
}

// mkdir fails when anything already stands at the path; stands_ is then false and the destructor
// leaves that object alone.
TableNameSquat::TableNameSquat() : stands_(mkdir(table_path().c_str(), 0700) == 0) {}

TableNameSquat::~TableNameSquat() {
    if (stands_) rmdir(table_path().c_str());
}

}  // namespace terv_test
