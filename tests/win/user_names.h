// What the Windows tests need to name the user's objects and find their
// programs: the user's SID, the table's name, the directory of this test.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>

namespace terv_test {

// The calling process's user SID as text (S-1-5-...); empty when it cannot be read.
inline std::string user_sid() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    alignas(8) unsigned char buf[256];
    DWORD len;
    BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    char* sid = nullptr;
    if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return "";
    std::string s = sid;
    LocalFree(sid);
    return s;
}

// Local\TERV-<SID>: the table's mapping; empty when the SID cannot be read.
inline std::string table_name() {
    std::string sid = user_sid();
    return sid.empty() ? "" : "Local\\TERV-" + sid;
}

// The directory of this test's executable, with its trailing separator.
inline std::string program_dir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

}  // namespace terv_test
