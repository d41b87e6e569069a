// The table view on Windows: the named mapping Local\TERV-<user's SID>.
#include "table_view.h"
#include "../win/user_names.h"

#include <windows.h>

#include <string>

namespace terv_test {

TableView::TableView() {
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, table_name().c_str());
    if (m == nullptr) return;
    const void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(terv::SharedTable));
    // No view: the handle is closed here because handle_ is not yet set, so the destructor would
    // not see it.
    if (view == nullptr) {
        CloseHandle(m);
        return;
    }
    handle_ = m;
    table_ = static_cast<const terv::SharedTable*>(view);
}

TableView::~TableView() {
    if (table_ != nullptr) UnmapViewOfFile(table_);
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

TableNameSquat::TableNameSquat() {
    // A mapping already under this name makes the call fail with null; an existing mutex yields a
    // handle to it and ERROR_ALREADY_EXISTS.
    handle_ = CreateMutexA(nullptr, FALSE, table_name().c_str());
    stands_ = handle_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

TableNameSquat::~TableNameSquat() {
    // Tests handle_, not stands_, since a mutex that already existed also left a handle to close.
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace terv_test
