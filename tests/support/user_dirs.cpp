/*
 * Gives tests a per-user tmpfs and runs programs under another uid. When the target uid differs
 * from the current one, exec_as first copies the program and its libraries through reachable_copy,
 * then drops privileges with become, then execs; the copying has to come first, while the process
 * may still read the sources and write below /run/user. run_as wraps exec_as in a child process
 * and collects its output and exit code.
 */
#include "user_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"

namespace terv_test {

// For uid 1000 and 64 KiB the mount options come out as "mode=0700,uid=1000,gid=1000,size=64k". A
// directory that exists already is accepted and mounted over.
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
    // A lazy detach works even while some process still has files open there; the mount must be
    // off before rmdir can take the directory. Both results are ignored.
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
}

std::string fallback_table_path(uid_t uid) { return "/dev/shm/TERV-" + std::to_string(uid); }
std::string runtime_table_path(uid_t uid) { return "/run/user/" + std::to_string(uid) + "/TERV"; }

bool become(uid_t uid) {
    if (uid == geteuid()) return true;
    // Groups go first and the uid last: once the uid is dropped, the process may no longer change
    // its groups.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

namespace {

const char reachable_dir[] = "/run/user/terv-reachable";

bool copy_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;)
        ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    // The mode given to open is cut by the umask, so it is set again here.
    ok = ok && fchmod(out, 0755) == 0;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

}  // namespace

std::string reachable_copy(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::string copy = std::string(reachable_dir) + "/" + name;
    struct stat st;
    // The copy is looked up by the last path component alone.
    if (stat(copy.c_str(), &st) == 0) return copy;  // made already
    if ((mkdir(reachable_dir, 0755) != 0 && errno != EEXIST) || chmod(reachable_dir, 0755) != 0) {
        fprintf(stderr, "cannot make %s: %s\n", reachable_dir, strerror(errno));
        return "";
    }
    // Under a name of its own first, so that nobody runs a copy half made.
    std::string part = copy + ".part" + std::to_string(getpid());
    if (!copy_file(path, part) || rename(part.c_str(), copy.c_str()) != 0) {
        fprintf(stderr, "cannot copy %s to %s: %s\n", path.c_str(), copy.c_str(), strerror(errno));
        unlink(part.c_str());
        return "";
    }
    return copy;
}

int exec_as(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> args = argv, vars = env;
    if (uid != geteuid()) {
        args[0] = reachable_copy(argv[0]);
        if (args[0].empty() || reachable_copy(TERV_SONAME_PATH).empty()) return 127;
        for (std::string& v : vars) {
            static const std::string preload = "LD_PRELOAD=";
            if (v.compare(0, preload.size(), preload) != 0) continue;
            std::string lib = reachable_copy(v.substr(preload.size()));
            if (lib.empty()) return 127;
            v = preload + lib;
        }
        vars.push_back(std::string("LD_LIBRARY_PATH=") + reachable_dir);
    }
    // 126 means the drop to uid failed; 127 means a copy or the exec did.
    if (!become(uid)) return 126;
    // A later entry replaces an earlier one of the same name, so the LD_LIBRARY_PATH added last
    // wins over one in env.
    for (std::string& v : vars) putenv(const_cast<char*>(v.c_str()));  // the strings outlive the exec
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    perror(pointers[0]);
    return 127;
}

std::string run_as(uid_t uid, const std::vector<std::string>& argv, int* code,
                   const std::vector<std::string>& env) {
    Child child([&] { return exec_as(uid, argv, env); });
    child.close_input();
    std::string out = child.read_all();
    *code = child.wait();
    return out;
}

}  // namespace terv_test
