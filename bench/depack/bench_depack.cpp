// Usage: bench_depack [WORK_DIR]  (default /tmp; needs about 3 GiB free)
//
// Measures depack's extraction: output MB/s of about 1 GiB of mixed data in
// 128 KiB blocks with 1, 2, 4 and the default number of inflating threads,
// against cat writing the same bytes to the same destination; files per
// second for 100,000 small files kept in fragments; peak resident memory
// for several cache sizes; and the same 1 GiB as 4.0 images compressed with
// gzip, xz and zstd. Prints figures; checks nothing.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testimg.h"

namespace {

struct measured {
    double seconds = 0;
    long peak_kbytes = 0;
    int status = -1;
};

// Runs argv (stdout to `out_path` or /dev/null), waits, and returns its wall
// time and the child's peak resident set.
measured run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null")
{
    fflush(stdout);  // the child must not inherit (and repeat) unwritten figures
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        FILE* out = freopen(out_path.c_str(), "w", stdout);
        FILE* err = freopen("/dev/null", "w", stderr);
        (void)out;
        (void)err;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m.peak_kbytes = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

void remove_tree(const std::string& path)
{
    run({"/bin/rm", "-rf", path});
    sync();
}

constexpr int REPEATS = 3;

// The fastest of REPEATS runs of argv, each after `prepare`; the peak
// resident set is the largest seen.
template <typename Prepare>
measured best_of(const std::vector<std::string>& argv, Prepare prepare)
{
    measured best;
    for (int i = 0; i < REPEATS; i++) {
        prepare();
        measured m = run(argv);
        if (i == 0 || m.seconds < best.seconds) {
            long peak = std::max(best.peak_kbytes, m.peak_kbytes);
            best = m;
            best.peak_kbytes = peak;
        } else {
            best.peak_kbytes = std::max(best.peak_kbytes, m.peak_kbytes);
        }
        if (m.status != 0)
            best.status = m.status;
    }
    return best;
}

double mbytes(uint64_t bytes) { return bytes / 1048576.0; }

}  // namespace

int main(int argc, char* argv[])
{
    std::string work = (argc > 1 ? argv[1] : "/tmp");
    work += "/bench-depack";
    remove_tree(work);
    mkdir(work.c_str(), 0755);
    const std::string depack = DEPACK_BIN;
    printf("depack benchmark in %s, %d processors available; times are the best of %d runs\n\n",
           work.c_str(), get_nprocs(), REPEATS);

    // About 1 GiB: 8 files of 128 MiB, mixed blocks (random, text, half and
    // half, zeros) in 128 KiB blocks.
    testimg::synthetic_spec big;
    big.block_size = 131072;
    big.files = 8;
    big.file_size = 128ull << 20;
    big.dirs = 2;
    big.fill = testimg::fill_kind::mixed;
    std::string big_image = work + "/big.sqsh";
    auto t0 = std::chrono::steady_clock::now();
    testimg::write_image(testimg::synthetic_image(big), big_image);
    double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st;
    stat(big_image.c_str(), &st);
    uint64_t data_bytes = big.files * big.file_size;
    printf("large files: %u x %llu MiB mixed data = %.0f MiB, image %.0f MiB (made in %.1f s)\n",
           big.files, static_cast<unsigned long long>(big.file_size >> 20), mbytes(data_bytes),
           mbytes(st.st_size), made);

    std::string dest = work + "/out";
    // cat of the same bytes to the same destination (the extracted files,
    // read from the page cache, written as one file).
    remove_tree(dest);
    run({depack, "-n", "-d", dest, big_image});
    std::string cat_script = "cat " + dest + "/*/* > " + work + "/cat.out";
    measured cat = best_of({"/bin/sh", "-c", cat_script}, [&] {
        run({"/bin/rm", "-f", work + "/cat.out"});
        sync();
    });
    double cat_rate = mbytes(data_bytes) / cat.seconds;
    run({"/bin/rm", "-f", work + "/cat.out"});
    printf("  %-22s %8.1f MB/s  (%.2f s)\n", "cat, same bytes", cat_rate, cat.seconds);

    double rate_1 = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
        {"depack -p 1", {"-p", "1"}},
        {"depack -p 2", {"-p", "2"}},
        {"depack -p 4", {"-p", "4"}},
        {"depack (default)", {}},
    };
    for (const auto& [label, extra] : variants) {
        std::vector<std::string> args{depack, "-n"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-d", dest, big_image});
        measured m = best_of(args, [&] { remove_tree(dest); });
        double rate = mbytes(data_bytes) / m.seconds;
        if (rate_1 == 0)
            rate_1 = rate;
        printf("  %-22s %8.1f MB/s  (%.2f s, x%.2f of -p 1, %3.0f%% of cat, peak RSS %ld MiB, status %d)\n",
               label.c_str(), rate, m.seconds, rate / rate_1, 100 * rate / cat_rate,
               m.peak_kbytes / 1024, m.status);
    }

    printf("\npeak resident memory against the cache sizes (-da, -fr), -p 4:\n");
    for (int size : {16, 64, 256}) {
        std::string mb = std::to_string(size);
        measured m = best_of({depack, "-n", "-p", "4", "-da", mb, "-fr", mb, "-d", dest, big_image},
                             [&] { remove_tree(dest); });
        printf("  -da %3d -fr %3d: peak RSS %4ld MiB (caches at most %d MiB), %.2f s, status %d\n",
               size, size, m.peak_kbytes / 1024, 2 * size, m.seconds, m.status);
    }
    remove_tree(dest);
    run({"/bin/rm", "-f", big_image});

    // The same data as 4.0 images of three compressors, default threads.
    printf("\n4.0 images of the same data, default threads:\n");
    for (testimg::compressor c : {testimg::compressor::gzip, testimg::compressor::xz, testimg::compressor::zstd}) {
        const char* name = c == testimg::compressor::gzip ? "gzip" : c == testimg::compressor::xz ? "xz" : "zstd";
        testimg::synthetic_spec v4 = big;
        v4.major = 4;
        v4.minor = 0;
        v4.compression = c;
        std::string image = work + "/big4.sqsh";
        t0 = std::chrono::steady_clock::now();
        testimg::write_image(testimg::synthetic_image(v4), image);
        made = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stat(image.c_str(), &st);
        measured m = best_of({depack, "-n", "-d", dest, image}, [&] { remove_tree(dest); });
        double rate = mbytes(data_bytes) / m.seconds;
        printf("  4.0 %-18s %8.1f MB/s  (%.2f s, %3.0f%% of cat, image %.0f MiB made in %.1f s, peak RSS %ld MiB, "
               "status %d)\n",
               name, rate, m.seconds, 100 * rate / cat_rate, mbytes(st.st_size), made, m.peak_kbytes / 1024,
               m.status);
        remove_tree(dest);
        run({"/bin/rm", "-f", image});
    }

    // 100,000 small files kept in fragments, in 100 directories.
    testimg::synthetic_spec small;
    small.block_size = 131072;
    small.small_files = 100000;
    small.small_size = 2000;
    small.dirs = 100;
    small.fill = testimg::fill_kind::text;
    std::string small_image = work + "/small.sqsh";
    testimg::write_image(testimg::synthetic_image(small), small_image);
    stat(small_image.c_str(), &st);
    printf("\nsmall files: %u files of %llu bytes in %u directories, image %.1f MiB\n",
           small.small_files, static_cast<unsigned long long>(small.small_size), small.dirs,
           mbytes(st.st_size));
    for (const char* p : std::vector<const char*>{"1", "4", nullptr}) {
        std::vector<std::string> args{depack, "-n"};
        if (p)
            args.insert(args.end(), {"-p", p});
        args.insert(args.end(), {"-d", dest, small_image});
        measured m = best_of(args, [&] { remove_tree(dest); });
        printf("  depack %-10s %9.0f files/s  (%.2f s, peak RSS %ld MiB, status %d)\n",
               p ? (std::string("-p ") + p).c_str() : "(default)", small.small_files / m.seconds,
               m.seconds, m.peak_kbytes / 1024, m.status);
    }
    // The same under a descriptor limit of 256.
    remove_tree(dest);
    measured m = run({"/bin/sh", "-c", "ulimit -n 256 && exec " + depack + " -n -d " + dest + " " + small_image});
    measured all_there = run({"/bin/sh", "-c", "test $(find " + dest + " -type f | wc -l) -eq 100000"});
    printf("  under ulimit -n 256: %.0f files/s, status %d, every file there: %s\n",
           small.small_files / m.seconds, m.status, all_there.status == 0 ? "yes" : "NO");
    remove_tree(work);
    return 0;
}
