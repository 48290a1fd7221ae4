#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kit_test {

namespace {

// The ELF machine field of a program file, or -1.
int elf_machine(const char* path) {
    unsigned char header[20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    if (n != ssize_t(sizeof header) || memcmp(header, "\177ELF", 4) != 0) return -1;
    // Byte 5: 1 little-endian, 2 big-endian.
    return header[5] == 2 ? header[18] << 8 | header[19] : header[19] << 8 | header[18];
}

}  // namespace

std::vector<std::string> emulated(const std::vector<std::string>& argv) {
    const char* emulator = getenv("KIT_TEST_EMULATOR");
    if (!emulator || !*emulator || argv.empty()) return argv;
    // A host program may start the target program (setpriv PROGRAM ...):
    // the emulator goes in front of the first word that is one.
    int own = elf_machine("/proc/self/exe");
    for (size_t i = 0; own >= 0 && i < argv.size(); i++) {
        if (elf_machine(argv[i].c_str()) != own) continue;
        std::vector<std::string> full = argv;
        full.insert(full.begin() + static_cast<std::ptrdiff_t>(i), emulator);
        return full;
    }
    return argv;
}

run_result run(const std::vector<std::string>& argv, const std::string& input,
               const std::string& cwd) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> full = emulated(argv);
        std::vector<char*> args;
        for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed standard input and drain both outputs together, so that neither
    // side blocks on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    run_result r;
    size_t fed = 0;
    int in_fd = in[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + fed, input.size() - fed);
                if (w > 0) fed += w;
                if (w < 0 || fed == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
            bool& open_flag = fds[i].fd == out[0] ? out_open : err_open;
            if (got > 0)
                dst.append(buf, got);
            else
                open_flag = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signalled = true;
        r.status = 128 + WTERMSIG(st);
    }
    return r;
}

}  // namespace kit_test
