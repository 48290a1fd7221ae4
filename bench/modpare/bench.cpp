// modpare against its three tools run one after another alone. For modules
// generated at several sizes, runs in turn, many times over:
//   modpare -i module -o slim -c PREFIX
//   objdump -wt module; readelf -WrhS module; strip ... copy   (the anchor)
// and prints the medians of both and their ratio. Run it as it is and under
// `taskset -c 0,1` to see both figures.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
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

constexpr int FUNCTIONS_PER_SECTION = 250;
constexpr int RUNS = 31;
const int SIZES[] = {2000, 10000, 20000, 40000};  // functions, five relocations each

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Each function: a call and a jump within its section (resolved), a call
// to an undefined symbol (kept), an R_ARM_NONE (dropped) and a data word
// (R_ARM_ABS32, kept).
std::string module_source(int functions) {
    std::ostringstream s;
    s << "\t.syntax unified\n\t.arm\n";
    for (int i = 0; i < functions; i++) {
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
    double wall = 0, cpu = 0;  // cpu: the program's and its children's
};

run_times& operator+=(run_times& a, const run_times& b) {
    a.wall += b.wall;
    a.cpu += b.cpu;
    return a;
}

// Runs argv (argv[0] searched in PATH) to its end with standard output on
// /dev/null; stops the benchmark when it fails.
run_times run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double start = now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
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
    const std::string prefix = ARM_PREFIX;
    cpu_set_t cpus;
    int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    printf("processors: %d; runs per figure: %d, medians; the anchor runs objdump, readelf and\n"
           "strip one after another alone\n\n",
           processors, RUNS);
    printf("%12s %9s %14s %12s %7s %16s\n", "relocations", "size", "modpare", "anchor", "ratio",
           "modpare's own CPU");

    for (int functions : SIZES) {
        std::string module = dir + "/module.ko", slim = dir + "/slim.ko", copy = dir + "/copy.ko";
        std::ofstream(dir + "/module.s") << module_source(functions);
        run({ARM_AS, "-o", module, dir + "/module.s"});

        std::vector<double> modpare_walls, anchor_walls, ratios, own_cpu;
        for (int r = 0; r < RUNS; r++) {
            std::filesystem::remove(slim);
            std::filesystem::copy_file(module, copy, std::filesystem::copy_options::overwrite_existing);
            run_times m = run({MODPARE_BIN, "-i", module, "-o", slim, "-c", prefix});
            run_times a = run({prefix + "objdump", "-wt", module});
            a += run({prefix + "readelf", "-WrhS", module});
            a += run({prefix + "strip", "--strip-unneeded", "-R", ".note", "-R", ".comment", copy});
            modpare_walls.push_back(m.wall);
            anchor_walls.push_back(a.wall);
            ratios.push_back(m.wall / a.wall);
            own_cpu.push_back(m.cpu - a.cpu);
        }
        printf("%12u %8.1fM %11.1f ms %9.1f ms %6.3fx %13.1f ms\n", rel_entries(module),
               double(std::filesystem::file_size(module)) / 1e6, median(modpare_walls) * 1e3,
               median(anchor_walls) * 1e3, median(ratios), median(own_cpu) * 1e3);
        fflush(stdout);
    }
    printf("\nratio: the median of modpare's time over the anchor's in the same round (goal: 1.05x\n"
           "or less); own CPU: modpare's CPU time with its tools' less the anchor's\n");
    std::filesystem::remove_all(dir);
    return 0;
}
