// The table view on Windows: the named mapping Local\<module>-<user's SID>.
#include "table_view.h"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace terv_test {

namespace {

std::string table_name() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    alignas(8) unsigned char buf[256];
    DWORD len;
    BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    char* sid = nullptr;
    if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return "";
    std::string name = std::string("Local\\" TERV_TABLE_NAME "-") + sid;
    LocalFree(sid);
    return name;
}

}  // namespace

TableView::TableView() {
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, table_name().c_str());
    if (m == nullptr) return;
    const void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(terv::SharedTable));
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
    handle_ = CreateMutexA(nullptr, FALSE, table_name().c_str());
    stands_ = handle_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

TableNameSquat::~TableNameSquat() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace terv_test
