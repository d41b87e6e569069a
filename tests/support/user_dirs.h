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

// A copy of the file at path (a program, or a library preloaded into one),
// mode 0755, in a directory that every user can reach: the checkout, and so
// the build tree, may lie in a directory that only its owner may enter (as
// root's home, mode 0700), where another user cannot run what was built.
// Made once per test process (the directory is in its private /run/user);
// "" with a message on stderr when it cannot be made.
std::string reachable_copy(const std::string& path);

// In a forked child: drops to uid, adds env (NAME=VALUE) and runs argv. As
// another user, from copies it can reach: the program, a library named by
// LD_PRELOAD in env, and the TERV library beside them (LD_LIBRARY_PATH).
// Returns only when that fails (127).
int exec_as(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs argv in a child as uid (exec_as) with env added; its output, exit
// code in *code.
std::string run_as(uid_t uid, const std::vector<std::string>& argv, int* code,
                   const std::vector<std::string>& env = {});

}  // namespace terv_test
