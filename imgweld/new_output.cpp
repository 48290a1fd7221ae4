#include "imgweld/new_output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The new file's path, for the signal handler (which can reach nothing
// else); `pending` says it exists.
char pending_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

void remove_pending_and_die(int signal_number) {
    if (pending) unlink(pending_path);
    // The signal is blocked until the handler returns; then it ends the process.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void set_pending(const std::string& path) {
    pending = 0;
    if (path.size() >= sizeof pending_path) return;  // open would have refused it
    memcpy(pending_path, path.c_str(), path.size() + 1);
    pending = 1;

    struct sigaction action = {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int s : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, s);
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction previous;
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) sigaction(s, &action, nullptr);
    }
}

void clear_pending() { pending = 0; }

// Follows symbolic links from `path` until a path that is none, existing
// or not. Relative link texts are relative to the link's directory.
int follow_links(const std::string& path, std::string& target) {
    std::string current = path;
    for (int i = 0; i < 40; i++) {  // the system's own limit on nested links
        char link[PATH_MAX];
        ssize_t n = readlink(current.c_str(), link, sizeof link);
        if (n < 0) {
            if (errno != EINVAL && errno != ENOENT) return -1;
            target = current;  // not a link, or nothing there yet
            return 0;
        }
        if (n == static_cast<ssize_t>(sizeof link)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string text(link, static_cast<std::size_t>(n));
        std::size_t slash = current.rfind('/');
        current = text[0] == '/' || slash == std::string::npos ? text : current.substr(0, slash + 1) + text;
    }
    errno = ELOOP;
    return -1;
}

// Creates ".NAME.imgweld-PID-N" beside `target`, a name no other file has
// (O_EXCL also refuses a link planted under it). Returns the descriptor or -1.
int make_new_file(const std::string& target, std::string& new_path) {
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = target.substr(dir.size());
    for (int n = 0; n < 100; n++) {
        std::string suffix = ".imgweld-" + std::to_string(getpid()) + "-" + std::to_string(n);
        // A long name is shortened so that the new one still fits a directory entry.
        std::size_t room = NAME_MAX - 1 - suffix.size();
        new_path = dir + "." + name.substr(0, room) + suffix;
        // 0666 as a plain create: the umask and a default ACL apply.
        int fd = open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the new file the old output's owner where the system lets us (root,
// or a group we belong to), and its permission bits.
int take_over_attributes(int fd, const struct stat& old) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Another user's file: ours now, as any file we would write.
    }
    return fchmod(fd, old.st_mode & 0777);
}

}  // namespace

new_output::~new_output() { discard_new_output(*this); }

int open_new_output(const char* output, new_output& out) {
    // A write beyond the file size limit then fails and is reported, instead
    // of ending the process with the new file left behind.
    signal(SIGXFSZ, SIG_IGN);

    struct stat st;
    bool exists = stat(output, &st) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        out.file = fopen(output, "wb");
        return out.file ? 0 : -1;
    }
    // The rename needs only the folder; an output we may not write stays
    // refused, as an open for writing would refuse it.
    if (exists && faccessat(AT_FDCWD, output, W_OK, AT_EACCESS) != 0) return -1;

    if (follow_links(output, out.target) != 0) return -1;
    int fd = make_new_file(out.target, out.new_path);
    if (fd < 0) return -1;
    set_pending(out.new_path);
    if ((exists && take_over_attributes(fd, st) != 0) || !(out.file = fdopen(fd, "wb"))) {
        int error = errno;
        close(fd);
        unlink(out.new_path.c_str());
        clear_pending();
        out.new_path.clear();
        errno = error;
        return -1;
    }
    return 0;
}

int commit_new_output(new_output& out) {
    FILE* file = std::exchange(out.file, nullptr);
    if (out.new_path.empty()) return fclose(file) == 0 ? 0 : -1;

    // On the disk before the rename, so that a crash leaves the old image or
    // the new one, never a renamed file without its bytes.
    bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0;
    int error = errno;
    if (fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(out.new_path.c_str(), out.target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) unlink(out.new_path.c_str());
    clear_pending();
    out.new_path.clear();
    errno = error;
    return ok ? 0 : -1;
}

void discard_new_output(new_output& out) {
    if (out.file) fclose(out.file);
    out.file = nullptr;
    if (!out.new_path.empty()) unlink(out.new_path.c_str());
    clear_pending();
    out.new_path.clear();
}
