// What the Windows tests need to name the user's objects and find their
// programs: the user's SID, the table's name, the directory of this test
// and the argument list of a program in it; and the lines of a file a
// client wrote.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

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

// The lines of the file at path, without their ends (none when it cannot be read).
inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return lines;
    std::string all;
    char buf[4096];
    DWORD n;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    CloseHandle(f);
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(all.substr(at, end - at));
    return lines;
}

// The argument list of program (a file in this test's directory) with
// args, split at spaces (the tests' arguments hold none of their own).
inline std::vector<std::string> program_args(const std::string& program, const std::string& args) {
    std::vector<std::string> argv = {program_dir() + program};
    for (size_t at = 0, space; at < args.size(); at = space + 1) {
        space = args.find(' ', at);
        if (space == std::string::npos) space = args.size();
        argv.push_back(args.substr(at, space - at));
    }
    return argv;
}

}  // namespace terv_test
