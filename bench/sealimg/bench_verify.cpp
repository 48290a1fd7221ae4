// sealimg hash tree benchmark.
//   sealimg_verify_bench [WORK_DIR] [SIZE_MIB] [OTHER_SEALIMG]
// Makes a SIZE_MIB (default 1024) file system image in WORK_DIR and times,
// best of three runs each, taken in turn so all see the same page cache:
//   sealimg -hash            against  veritysetup format (same salt)
//   sealimg -verify -tree    against  veritysetup verify (same region)
// on all processors and again under `taskset -c 0,1`. sha256sum of the
// region gives the speed of one plain digest on one processor. With
// OTHER_SEALIMG (an earlier build, say) its -verify -tree of the same
// signed image is timed too. Figures only: it never fails on time.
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
using argv_type = std::vector<std::string>;

// Runs argv with standard output to `out` (or /dev/null); seconds taken,
// or exits when the command fails.
double run(const argv_type& args, const std::string& out = "/dev/null") {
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

argv_type with_prefix(const argv_type& prefix, argv_type args) {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const std::string other = argc > 3 ? argv[3] : "";
    const std::string fs = dir + "/verify-fs.img", hash = dir + "/verify-hash.img", table = dir + "/verify-table";
    const std::string vs_hash = dir + "/verify-vs-hash.img", vs_out = dir + "/verify-veritysetup.txt";
    const std::string image = dir + "/verify.vrty";
    const std::string veritysetup =
        access("/usr/sbin/veritysetup", X_OK) == 0 ? "/usr/sbin/veritysetup" : "veritysetup";
    const std::string salt = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

    write_pattern(fs, mib << 20);
    const argv_type hash_cmd{SEALIMG_BIN, "-hash", fs, hash, table, "-salt", salt};
    const argv_type format_cmd{veritysetup, "format", fs, vs_hash, "--salt", salt};
    run(hash_cmd);
    run(format_cmd, vs_out);
    const std::string root = root_hash(vs_out);
    // A key pair of its own, so that another build (with another built-in
    // key) checks the same signature.
    const std::string modulus = dir + "/verify-modulus.bin", privkey = dir + "/verify-privkey.bin";
    unlink(modulus.c_str());
    unlink(privkey.c_str());
    run({SEALIMG_BIN, "-keygen", modulus, privkey});
    run({SEALIMG_BIN, fs, hash, image, table, modulus, privkey});
    const argv_type tree_cmd{SEALIMG_BIN, "-verify", image, modulus, "-tree"};
    const argv_type vs_verify_cmd{veritysetup, "verify", fs, vs_hash, root};

    const int rounds = 3;
    const double mb = static_cast<double>(mib << 20) / 1e6;
    auto figure = [&](const char* what, double s) { std::printf("  %-28s %.3f s, %5.0f MB/s\n", what, s, mb / s); };
    run({"sha256sum", fs});  // warm the page cache
    std::printf("file system region of %zu MiB in %s (best of %d)\n", mib, dir.c_str(), rounds);
    double sum = 1e9;
    for (int round = 0; round < rounds; round++) sum = std::min(sum, run({"sha256sum", fs}));
    figure("sha256sum (one processor):", sum);

    const std::pair<const char*, argv_type> settings[] = {{"all processors", {}},
                                                          {"taskset -c 0,1", {"taskset", "-c", "0,1"}}};
    for (const auto& [name, prefix] : settings) {
        double best[4] = {1e9, 1e9, 1e9, 1e9};
        const argv_type cmds[4] = {with_prefix(prefix, hash_cmd), with_prefix(prefix, format_cmd),
                                   with_prefix(prefix, tree_cmd), with_prefix(prefix, vs_verify_cmd)};
        for (int round = 0; round < rounds; round++)
            for (int i = 0; i < 4; i++) {
                const int k = round % 2 ? 3 - i : i;  // alternate the order
                best[k] = std::min(best[k], run(cmds[k]));
            }
        std::printf("%s:\n", name);
        figure("sealimg -hash:", best[0]);
        figure("veritysetup format:", best[1]);
        std::printf("  -hash / format: %.2f\n", best[0] / best[1]);
        figure("sealimg -verify -tree:", best[2]);
        figure("veritysetup verify:", best[3]);
        std::printf("  -verify -tree / verify: %.2f\n", best[2] / best[3]);
        if (!other.empty()) {
            double before = 1e9;
            for (int round = 0; round < rounds; round++)
                before = std::min(before, run(with_prefix(prefix, {other, "-verify", image, modulus, "-tree"})));
            figure("other sealimg -verify -tree:", before);
        }
    }
    for (const std::string& f : {fs, hash, table, vs_hash, vs_out, image, modulus, privkey}) unlink(f.c_str());
    return 0;
}
