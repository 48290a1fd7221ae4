// Runs depack and reads what it made, never following a symbolic link.
#include "fuzz_depack_roundtrip_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Spawns a program, waits for it and returns its exit status with the output it left in two
// scratch files; separately, turns a folder into a map of records keyed by path. Both halves load
// file bytes through slurp. A failed read shows up as empty or absent data, not as an error, so
// callers notice it by comparing with what they expect.
extern char** environ;

namespace roundtrip {

namespace {

std::string slurp(const std::string& path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

std::map<std::string, std::string> xattrs_of(const std::string& path) {
    std::map<std::string, std::string> found;
    std::string names(65536, '\0');
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    // The list holds names each ended by a NUL: "user.a" and "user.bc" give n = 15, and at goes 0,
    // 7, 15. An error or an empty list leaves the map empty.
    for (ssize_t at = 0; n > 0 && at < n;) {
        const std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // A failed read and an empty value both become an empty string; the name is recorded
        // either way.
        value.resize(v > 0 ? static_cast<size_t>(v) : 0);
        found[name] = value;
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return found;
}

void read_into(const std::string& disk, const std::string& path, std::map<std::string, found>& tree) {
    struct stat st;
    if (lstat(disk.c_str(), &st) != 0) return;
    found f;
    f.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? '-' : S_ISLNK(st.st_mode) ? 'l'
           : S_ISBLK(st.st_mode) ? 'b' : S_ISCHR(st.st_mode) ? 'c' : S_ISFIFO(st.st_mode) ? 'p' : 's';
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mtime = st.st_mtime;
    f.inode = st.st_ino;
    f.nlink = st.st_nlink;
    f.major = major(st.st_rdev);
    f.minor = minor(st.st_rdev);
    f.xattrs = xattrs_of(disk);
    // Only regular files are opened: opening a fifo for reading would block until a writer came.
    if (f.kind == '-') f.contents = slurp(disk);
    if (f.kind == 'l') {
        std::string target(4096, '\0');
        ssize_t n = readlink(disk.c_str(), target.data(), target.size());
        // readlink adds no NUL, so its return value alone gives the length.
        target.resize(n > 0 ? static_cast<size_t>(n) : 0);
        f.target = target;
    }
    // Stored before descending, so a folder that cannot be opened still has its record.
    tree[path] = f;
    if (f.kind != 'd') return;
    DIR* d = opendir(disk.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // The root's "/" is dropped before joining, giving "/a" and not "//a".
        read_into(disk + "/" + name, (path == "/" ? "" : path) + "/" + name, tree);
    }
    closedir(d);
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const std::string& scratch) {
    run_result r;
    const std::string out = scratch + "/stdout", err = scratch + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // These pointers borrow argv's strings, which outlive the spawn.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The result keeps status -1 and empty output.
    if (failed) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; death by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::map<std::string, found> read_tree(const std::string& root) {
    std::map<std::string, found> tree;
    read_into(root, "/", tree);
    return tree;
}

void remove_tree(const std::string& path) {
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
    // removes links themselves, not their targets.
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace roundtrip
