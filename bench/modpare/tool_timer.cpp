// Stands in for one of the cross tools (named by what follows the last '-'
// of its own name): runs the real tool with the same arguments and appends
// "<tool> <wall seconds> <tool cpu seconds> <own cpu seconds>" to times.log
// beside itself.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <string>

extern char** environ;

namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int, char** argv) {
    double start = now();
    std::string self = argv[0];
    std::string tool = self.substr(self.rfind('-') + 1);
    std::string folder = self.substr(0, self.rfind('/') + 1);
    std::string real = std::string(ARM_PREFIX) + tool;

    argv[0] = real.data();
    pid_t pid;
    if (posix_spawn(&pid, real.c_str(), nullptr, nullptr, argv, environ) != 0) return 127;
    int status = 0;
    rusage used{};
    wait4(pid, &status, 0, &used);
    double wall = now() - start;

    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    if (FILE* log = fopen((folder + "times.log").c_str(), "a")) {
        fprintf(log, "%s %.9f %.6f %.6f\n", tool.c_str(), wall,
                seconds(used.ru_utime) + seconds(used.ru_stime),
                seconds(own.ru_utime) + seconds(own.ru_stime));
        fclose(log);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
