// The user's table as the tests look at it: the object the library holds,
// mapped read-only into the test (table_view_unix.cpp, table_view_win.cpp),
// so that a test can see what the entries' words say at any instant (who
// holds a lock, how often one was taken over). Only while some process of
// the test holds the table.
#pragma once

#include "../../src/core/shared_table.h"

namespace terv_test {

class TableView {
public:
    TableView();  // null table() when there is no table to map
    ~TableView();
    TableView(const TableView&) = delete;
    TableView& operator=(const TableView&) = delete;

    const terv::SharedTable* table() const { return table_; }
    // Whether some writer holds entry e's lock just now.
    bool locked(int e) const { return __atomic_load_n(&table_->entries[e].owner, __ATOMIC_ACQUIRE) != 0; }
    // How often a writer took entry e's lock over from a dead one.
    uint32_t repairs(int e) const { return __atomic_load_n(&table_->entries[e].repairs, __ATOMIC_ACQUIRE); }

private:
    const terv::SharedTable* table_ = nullptr;
    void* handle_ = nullptr;  // the mapping's handle, on Windows
};

}  // namespace terv_test

namespace terv_test {

// An object of another kind than the table's standing under the table's
// name for as long as this lives (a directory on POSIX systems, a mutex on
// Windows). Once it is gone the name is free again.
class TableNameSquat {
public:
    TableNameSquat();
    ~TableNameSquat();
    TableNameSquat(const TableNameSquat&) = delete;
    TableNameSquat& operator=(const TableNameSquat&) = delete;
    bool stands() const { return stands_; }

private:
    bool stands_ = false;
    void* handle_ = nullptr;
};

}  // namespace terv_test
