// Mounting an image with the built depackfs for a test: the daemon runs in
// the foreground as a child of the test, and the mount is always undone
// when the object goes, whatever the test did.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "run.h"

namespace fs_test {

// Why mounts cannot be tested here, or "" when they can.
inline std::string mount_unavailable() {
    int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0) return "/dev/fuse cannot be opened here";
    close(fd);
    if (access("/usr/bin/fusermount3", X_OK) != 0) return "fusermount3 is not installed";
    return "";
}

// True when `dir` is a mount point of a depackfs mount.
inline bool mounted_at(const std::string& dir) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream words(line);
        std::string w[5];
        for (std::string& x : w) words >> x;
        if (w[4] == dir && line.find(" - fuse.depackfs ") != std::string::npos) return true;
    }
    return false;
}

inline void unmount(const std::string& dir) {
    kit_test::run({"/usr/bin/fusermount3", "-u", "-z", dir});
}

class mount {
public:
    // Starts `depackfs ARGS... IMAGE DIR -f` and waits until the mount is
    // there (ok()) or the daemon has ended (its status and messages kept).
    mount(const std::string& image, const std::string& dir, const std::vector<std::string>& options = {})
        : dir_(dir), log_(dir + ".log") {
        std::vector<std::string> argv = {DEPACKFS_BIN};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {image, dir, "-f"});
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 400; i++) {
            if (mounted_at(dir_)) return;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~mount() { end(); }
    mount(const mount&) = delete;
    mount& operator=(const mount&) = delete;

    bool ok() const { return pid_ > 0 && mounted_at(dir_); }
    // Unmounts and waits for the daemon: its exit status (or 128 + signal).
    int end() {
        if (pid_ > 0) {
            unmount(dir_);
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 400 && !ended; i++) {
                ended = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (!ended) {  // a daemon that hangs is a failure; end it
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return status_;
    }
    // Sends `sig` to the daemon.
    void signal(int sig) const { if (pid_ > 0) kill(pid_, sig); }
    // Waits for the daemon to end on its own: its status.
    int wait_end() {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return status_;
    }
    // What the daemon wrote on standard error.
    std::string messages() const { return kit_test::read_file(log_); }

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace fs_test
