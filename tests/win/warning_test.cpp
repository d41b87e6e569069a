// The warning line of a refused client, read as a debug-output viewer
// reads it (the DBWIN_BUFFER protocol): it names the table and the session
// whose table it is.
#include <string.h>
#include <windows.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "user_names.h"

namespace {

using terv_test::Child;
using terv_test::program_dir;
using terv_test::table_name;
using terv_test::user_sid;

// The debug-output buffer and its two events, as a viewer keeps them.
struct DebugViewer {
    HANDLE buffer = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                       "DBWIN_BUFFER");
    HANDLE buffer_ready = CreateEventA(nullptr, FALSE, TRUE, "DBWIN_BUFFER_READY");
    HANDLE data_ready = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    const char* view =
        buffer ? static_cast<const char*>(MapViewOfFile(buffer, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    ~DebugViewer() {
        if (view) UnmapViewOfFile(view);
        for (HANDLE h : {buffer, buffer_ready, data_ready})
            if (h) CloseHandle(h);
    }
    // The lines written by the child until it ends (within ms), joined.
    std::string lines_of(Child& child, DWORD ms) {
        std::string all;
        const DWORD pid = child.pid();
        const ULONGLONG until = GetTickCount64() + ms;
        bool ended = false;
        while (GetTickCount64() < until) {
            // Once it has ended, what it wrote is in the buffer already, or was.
            DWORD got = WaitForSingleObject(data_ready, ended ? 200 : 100);
            if (got != WAIT_OBJECT_0) {
                if (ended) break;
                ended = child.wait_for(0) >= 0;
                continue;
            }
            DWORD from;
            memcpy(&from, view, sizeof from);
            if (from == pid) all += std::string(view + 4, strnlen(view + 4, 4092));
            SetEvent(buffer_ready);
        }
        return all;
    }
};

TEST(Warning, ARefusalNamesTheTableAndItsSession) {
    DebugViewer viewer;
    ASSERT_NE(viewer.view, nullptr);
    std::string table = "Local\\TERV-" + user_sid();
    HANDLE squat = CreateMutexA(nullptr, FALSE, table.c_str());  // another kind: refused
    ASSERT_NE(squat, nullptr);
    Child client({program_dir() + "atm_tool.exe", "query", "80617"});
    ASSERT_TRUE(client.started());
    std::string got = viewer.lines_of(client, 10000);
    client.wait_for(10);
    CloseHandle(squat);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    EXPECT_NE(got.find("TERV: " + table + " (session " + std::to_string(session) + ")"),
              std::string::npos)
        << got;
}

}  // namespace
