// sealimg benchmark.
//   sealimg_bench [WORK_DIR] [SIZE_MIB]
// 1. One header signature with the built-in 1024-bit key pair: best and
//    median of several runs, against the private-key operation of
//    `openssl speed rsa1024` run right after (it may use the prime factors,
//    which our key files do not hold).
// 2. The program on a SIZE_MIB (default 1024) file system image in WORK_DIR:
//    the file system copy is timed from the moment "Writing file system
//    image..." appears on its output to the moment "Writing hash image..."
//    appears (both are flushed before their step), against cat of the same
//    file into the same folder, both to a new file and appended after 4096
//    zero bytes (the region's place in the signed image: where a copy
//    starts in the output changes the kernel's copy speed). Best of five
//    runs each, taken in turn so all see the same page cache.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pattern.h"
#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/keys.h"
#include "sealimg/vrty/sign.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The private-key operation of `openssl speed rsa1024` in seconds, read from
// its summary line "rsa 1024 bits <sign>s <verify>s ..."; 0 when it cannot
// be run.
double openssl_rsa1024_sign() {
    FILE* p = popen("openssl speed -seconds 3 rsa1024 2>/dev/null", "r");
    if (!p) return 0;
    char line[512];
    double sign = 0;
    while (std::fgets(line, sizeof line, p)) {
        double s = 0, v = 0;
        if (std::sscanf(line, "rsa 1024 bits %lfs %lfs", &s, &v) == 2) sign = s;
    }
    pclose(p);
    return sign;
}

void bench_signature() {
    auto header = vrty_header_build(1 << 30, 8 << 20, 16384,
                                    "d108ad78ff95f69ff3454e62a7fe98c005f3f95ac22f8a28cfd221b29d2ab186", "3", "sha256");
    bignum_ptr d = vrty_key_number(rsa_privkey), n = vrty_key_number(rsa_modulus);
    const int runs = 300;
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        (*header)[0] = static_cast<std::uint8_t>('V' + i % 2);  // a different digest each time
        auto t = clock_type::now();
        if (vrty_header_sign(*header, *d, *n) != 0) std::exit(1);
        times.push_back(seconds_since(t));
    }
    std::sort(times.begin(), times.end());
    const double best = times.front(), median = times[times.size() / 2];
    std::printf("signature (1024-bit key): best %.3f ms, median %.3f ms over %d runs\n", best * 1e3, median * 1e3,
                runs);
    std::fflush(stdout);
    const double openssl = openssl_rsa1024_sign();
    if (openssl > 0)
        std::printf("openssl speed rsa1024, private-key operation: %.3f ms; signature / openssl: %.1f (median), "
                    "%.1f (best)\n",
                    openssl * 1e3, median / openssl, best / openssl);
    else
        std::printf("openssl speed rsa1024 could not be run\n");
}

// Seconds `cat src > dst` takes; with `header`, cat appends after that many
// zero bytes already in dst, where the signed image puts the region.
double time_cat(const std::string& src, const std::string& dst, std::size_t header = 0) {
    unlink(dst.c_str());
    auto t = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        std::vector<char> zeros(header);
        if (header && write(fd, zeros.data(), header) != static_cast<ssize_t>(header)) _exit(126);
        dup2(fd, 1);
        execlp("cat", "cat", src.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double s = seconds_since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cat failed\n");
        std::exit(1);
    }
    unlink(dst.c_str());
    return s;
}

// Runs sealimg and returns the seconds between two texts on its output
// (the file system copy), and in `total` the whole run.
double time_sealimg(const std::vector<std::string>& args, const std::string& out, double& total) {
    unlink(out.c_str());
    int pipefd[2];
    if (pipe(pipefd) != 0) std::exit(1);
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string seen;
    clock_type::time_point copy_start{}, copy_end{};
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, n);
        auto now = clock_type::now();
        if (copy_start == clock_type::time_point{} && seen.find("Writing file system image...") != std::string::npos)
            copy_start = now;
        if (copy_end == clock_type::time_point{} && seen.find("Writing hash image...") != std::string::npos)
            copy_end = now;
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    total = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || copy_end == clock_type::time_point{}) {
        std::fprintf(stderr, "sealimg failed:\n%s\n", seen.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(copy_end - copy_start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const std::size_t bytes = mib << 20;
    const int rounds = 5;

    bench_signature();
    std::fflush(stdout);  // before any child starts with a copy of the buffer

    const std::string fs = dir + "/bench-fs.img", hash = dir + "/bench-hash.img", table = dir + "/bench-table";
    const std::string out = dir + "/bench-out.vrty", cat_out = dir + "/bench-cat.out";
    write_pattern(fs, bytes);
    write_pattern(hash, 8 << 20);
    {
        FILE* t = std::fopen(table.c_str(), "w");
        std::fprintf(t, "0 %zu verity 1 /dev/a /dev/b 4096 3 sha256 16384 "
                        "d108ad78ff95f69ff3454e62a7fe98c005f3f95ac22f8a28cfd221b29d2ab186\n", bytes / 512);
        std::fclose(t);
    }
    time_cat(fs, cat_out);  // warm the page cache with the image

    double best_cat = 1e9, best_cat_after = 1e9, best_copy = 1e9, best_total = 1e9;
    for (int round = 0; round < rounds; round++) {
        // Rotate which goes first, so none always follows the same other.
        for (int turn = 0; turn < 3; turn++) {
            switch ((round + turn) % 3) {
            case 0:
                best_cat = std::min(best_cat, time_cat(fs, cat_out));
                break;
            case 1:
                best_cat_after = std::min(best_cat_after, time_cat(fs, cat_out, VRTY_BLOCK));
                break;
            default: {
                double total = 0;
                best_copy = std::min(best_copy, time_sealimg({SEALIMG_BIN, fs, hash, out, table}, out, total));
                best_total = std::min(best_total, total);
                unlink(out.c_str());
            }
            }
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("file system image of %zu MiB in %s (best of %d)\n", mib, dir.c_str(), rounds);
    std::printf("  cat to a new file:               %.3f s, %5.0f MB/s\n", best_cat, mb / best_cat);
    std::printf("  cat after a 4096-byte header:    %.3f s, %5.0f MB/s\n", best_cat_after, mb / best_cat_after);
    std::printf("  sealimg file system image copy:  %.3f s, %5.0f MB/s (whole run %.3f s)\n", best_copy,
                mb / best_copy, best_total);
    std::printf("  sealimg copy throughput: %.0f%% of cat to a new file, %.0f%% of cat after a header\n",
                100.0 * best_cat / best_copy, 100.0 * best_cat_after / best_copy);
    unlink(fs.c_str());
    unlink(hash.c_str());
    unlink(table.c_str());
    return 0;
}
