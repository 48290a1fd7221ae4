#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

// A host script that runs `program` under `emulator`, made once per
// program in a folder of its own.
std::string emulating_script(const std::string& emulator, const std::string& program) {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kit-emulated-" +
                      std::to_string(getuid());
    mkdir(dir.c_str(), 0755);  // also for tests that run the program as another user
    std::string name = program;
    for (char& c : name)
        if (c == '/') c = '_';
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
    std::string text = "#!/bin/sh\nexec '" + emulator + "' '" + program + "' \"$@\"\n";
    // Written aside and renamed, as tests running at once may make it too.
    std::string temp = path + "." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || close(fd) != 0 ||
        rename(temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + temp);
    return path;
}

}  // namespace

std::vector<std::string> emulated(const std::vector<std::string>& argv) {
    const char* emulator = getenv("KIT_TEST_EMULATOR");
    if (!emulator || !*emulator) return argv;
    // The first word that is a target program, also when a host program
    // starts it (setpriv PROGRAM ..., sh -c '... "$0" ...' PROGRAM), becomes
    // a host script that runs it under the emulator.
    int own = elf_machine("/proc/self/exe");
    for (size_t i = 0; own >= 0 && i < argv.size(); i++) {
        if (elf_machine(argv[i].c_str()) != own) continue;
        std::vector<std::string> full = argv;
        full[i] = emulating_script(emulator, argv[i]);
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
