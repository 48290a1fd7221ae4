// sealimg -verify -tree benchmark.
//   sealimg_verify_bench [WORK_DIR] [SIZE_MIB]
// Makes a SIZE_MIB (default 1024) file system image in WORK_DIR, its hash
// image with veritysetup, the table with sealimg -table and the signed
// image, then times
// `sealimg -verify IMAGE -tree` against `sha256sum` of the file system image
// (the same bytes the tree covers), best of five runs each, taken in turn so
// both see the same page cache.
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

namespace {

using clock_type = std::chrono::steady_clock;

// Runs argv with standard output to `out` (or /dev/null); seconds taken,
// or exits when the command fails.
double run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return s;
}

std::string root_hash(const std::string& veritysetup_out) {
    FILE* f = std::fopen(veritysetup_out.c_str(), "r");
    char line[512], hash[128] = "";
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Root hash: %127s", hash) == 1) break;
    if (f) std::fclose(f);
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const std::string fs = dir + "/verify-fs.img", hash = dir + "/verify-hash.img", table = dir + "/verify-table";
    const std::string image = dir + "/verify.vrty", vs_out = dir + "/verify-veritysetup.txt";
    const std::string veritysetup = access("/usr/sbin/veritysetup", X_OK) == 0 ? "/usr/sbin/veritysetup" : "veritysetup";

    write_pattern(fs, mib << 20);
    run({veritysetup, "format", fs, hash}, vs_out);
    // The table that fits the hash image, as sealimg itself writes it.
    run({SEALIMG_BIN, "-table", fs, hash, root_hash(vs_out), table});
    run({SEALIMG_BIN, fs, hash, image, table});
    unlink(hash.c_str());

    const int rounds = 5;
    double best_verify = 1e9, best_sum = 1e9;
    run({"sha256sum", fs});  // warm the page cache
    for (int round = 0; round < rounds; round++) {
        if (round % 2) {
            best_sum = std::min(best_sum, run({"sha256sum", fs}));
            best_verify = std::min(best_verify, run({SEALIMG_BIN, "-verify", image, "-tree"}));
        } else {
            best_verify = std::min(best_verify, run({SEALIMG_BIN, "-verify", image, "-tree"}));
            best_sum = std::min(best_sum, run({"sha256sum", fs}));
        }
    }
    const double mb = static_cast<double>(mib << 20) / 1e6;
    std::printf("file system region of %zu MiB in %s (best of %d)\n", mib, dir.c_str(), rounds);
    std::printf("  sha256sum of the region's bytes:  %.3f s, %5.0f MB/s\n", best_sum, mb / best_sum);
    std::printf("  sealimg -verify -tree:            %.3f s, %5.0f MB/s\n", best_verify, mb / best_verify);
    std::printf("  verify / sha256sum: %.2f\n", best_verify / best_sum);
    for (const std::string& f : {fs, table, image, vs_out}) unlink(f.c_str());
    return 0;
}
