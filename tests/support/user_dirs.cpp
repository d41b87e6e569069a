#include "user_dirs.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"

namespace terv_test {

bool make_runtime_dir(uid_t uid, unsigned size_kib) {
    std::string dir = "/run/user/" + std::to_string(uid);
    std::string options = "mode=0700,uid=" + std::to_string(uid) + ",gid=" + std::to_string(uid);
    if (size_kib) options += ",size=" + std::to_string(size_kib) + "k";
    if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
        mount("terv-runtime", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void remove_runtime_dir(uid_t uid) {
    std::string dir = "/run/user/" + std::to_string(uid);
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
}

std::string fallback_table_path(uid_t uid) { return "/dev/shm/TERV-" + std::to_string(uid); }
std::string runtime_table_path(uid_t uid) { return "/run/user/" + std::to_string(uid) + "/TERV"; }

bool become(uid_t uid) {
    if (uid == geteuid()) return true;
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

std::string run_as(uid_t uid, const std::vector<std::string>& argv, int* code,
                   const std::vector<std::string>& env) {
    Child child([&] {
        if (!become(uid)) return 126;
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror(args[0]);
        return 127;
    });
    child.close_input();
    std::string out = child.read_all();
    *code = child.wait();
    return out;
}

}  // namespace terv_test
