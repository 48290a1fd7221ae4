// Generates a module with about 10,000 relocations, slims it repeatedly
// with every tool run timed by modpare_bench_tool, and prints how much of
// each run modpare spends itself, outside objdump, readelf and strip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int FUNCTIONS = 2000;        // five relocations each
constexpr int FUNCTIONS_PER_SECTION = 250;
constexpr int RUNS = 15;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Each function: a call and a jump within its section (resolved), a call
// to an undefined symbol (kept), an R_ARM_NONE (dropped) and a data word
// (R_ARM_ABS32, kept).
std::string module_source() {
    std::ostringstream s;
    s << "\t.syntax unified\n\t.arm\n";
    for (int i = 0; i < FUNCTIONS; i++) {
        int section = i / FUNCTIONS_PER_SECTION;
        bool last_in_section = (i + 1) % FUNCTIONS_PER_SECTION == 0;
        s << "\t.section .text.part" << section << ", \"ax\"\n"
          << "\t.global fn" << i << "\n\t.type fn" << i << ", %function\nfn" << i << ":\n"
          << "\tbl fn" << (last_in_section ? i : i + 1) << "\n"
          << "\tbl ext" << i % 50 << "\n"
          << "\t.reloc ., R_ARM_NONE, fn" << i << "\n\tnop\n"
          << "\tbne fn" << (i % FUNCTIONS_PER_SECTION ? i - 1 : i) << "\n"
          << "\tmov pc, lr\n"
          << "\t.word ext" << i % 50 << "\n";
    }
    return s.str();
}

struct run_times {
    double wall = 0, cpu = 0;
};

// Runs argv to its end with standard output and error closed off.
run_times run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double start = now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", args[0]);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status;
    rusage used{};
    wait4(pid, &status, 0, &used);
    run_times t{now() - start, seconds(used.ru_utime) + seconds(used.ru_stime)};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", args[0]);
        exit(1);
    }
    return t;
}

// Number of REL entries by the section headers (ELF32 little-endian).
unsigned rel_entries(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(f.at(at + i));
        return v;
    };
    uint32_t shoff = word(0x20), shnum = word(0x30) & 0xFFFF;
    unsigned n = 0;
    for (uint32_t i = 0; i < shnum; i++)
        if (word(shoff + 40 * i + 4) == 9) n += word(shoff + 40 * i + 20) / 8;
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char templ[] = "/tmp/modpare-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string dir = templ;
    std::ofstream(dir + "/module.s") << module_source();
    run({ARM_AS, "-o", dir + "/module.ko", dir + "/module.s"});

    std::string tools = dir + "/tools";
    mkdir(tools.c_str(), 0755);
    for (const char* tool : {"objdump", "readelf", "strip"})
        symlink(TOOL_TIMER_BIN, (tools + "/w-" + tool).c_str());

    std::vector<double> walls, own_walls, own_shares, cpu_shares;
    for (int r = 0; r < RUNS; r++) {
        std::remove((tools + "/times.log").c_str());
        std::remove((dir + "/slim.ko").c_str());
        run_times whole = run({MODPARE_BIN, "-i", dir + "/module.ko", "-o", dir + "/slim.ko", "-c",
                               tools + "/w-"});
        std::ifstream log(tools + "/times.log");
        std::string tool;
        double wall, tool_cpu, timer_cpu, tools_wall = 0, tools_cpu = 0;
        while (log >> tool >> wall >> tool_cpu >> timer_cpu) {
            tools_wall += wall;
            tools_cpu += tool_cpu + timer_cpu;
        }
        walls.push_back(whole.wall);
        own_walls.push_back(whole.wall - tools_wall);
        own_shares.push_back((whole.wall - tools_wall) / whole.wall);
        cpu_shares.push_back((whole.cpu - tools_cpu) / whole.cpu);
    }

    printf("module: %u relocations, %u after slimming\n", rel_entries(dir + "/module.ko"),
           rel_entries(dir + "/slim.ko"));
    printf("runs: %d, medians below\n", RUNS);
    printf("whole run:                       %.2f ms\n", median(walls) * 1e3);
    printf("modpare outside the three tools: %.2f ms (%.1f%% of the run)\n",
           median(own_walls) * 1e3, median(own_shares) * 100);
    printf("modpare's own CPU time:          %.1f%% of the run's CPU time\n",
           median(cpu_shares) * 100);
    std::filesystem::remove_all(dir);
    return 0;
}
