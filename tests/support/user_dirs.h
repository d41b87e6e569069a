// Places of a user's table for tests that need them: a runtime directory of
// the test's making, and running a program as another user (root only).
// Call only in a private mount namespace (private_shm.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace terv_test {

// /run/user/<uid> as logind makes it: a tmpfs owned by uid, mode 0700;
// size_kib 0 for no limit. False (with a message on stderr) on failure.
bool make_runtime_dir(uid_t uid, unsigned size_kib = 0);
void remove_runtime_dir(uid_t uid);

std::string fallback_table_path(uid_t uid);  // /dev/shm/TERV-<uid>
std::string runtime_table_path(uid_t uid);   // /run/user/<uid>/TERV

// In a forked child: drops to uid (group uid too, no supplementary groups).
bool become(uid_t uid);

// Runs argv in a child as uid (when uid is not the caller's own) with env
// (NAME=VALUE) added; its output, exit code in *code.
std::string run_as(uid_t uid, const std::vector<std::string>& argv, int* code,
                   const std::vector<std::string>& env = {});

}  // namespace terv_test
