// Usage: bench_depack [WORK_DIR [DEPACK [large|small|small-image|lzma|outputs]]]  (default /tmp, the
// depack built beside it, both images; needs about 4 GiB free)
//
// Measures depack's extraction against `cp -r` of the same extracted tree,
// in the same run and to the same file system:
//   - 1 GiB of large files (two thirds text, one third random, 128 KiB
//     blocks), default options and -p 1;
//   - 100,000 small files kept in fragments, in 100 directories;
// and depack's peak resident memory (the child's ru_maxrss) on both images;
// and the same 1 GiB as 4.0 images compressed with gzip, xz (also with 1,
// 2, 4 and 8 inflating threads, against N times the rate of one) and zstd, and as
// 3.1 images of LZMA alone blocks and of raw LZMA blocks (a variant that
// must cost no more than the standard framing);
// and the outputs beside the tree: -tar of the 1 GiB image into a file
// against its extraction (goal: at most 1.1 x), -json of an image of
// 1,000,000 entries against -lls of it (goal: at most 2 x).
// Times are medians of REPEATS runs, each after removing the output and a
// sync; cp and depack take turns. Prints figures; checks nothing.
#include <sched.h>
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

// Runs argv (standard output and error to /dev/null), waits, and returns
// its wall time and the child's peak resident set.
measured run(const std::vector<std::string>& argv)
{
    fflush(stdout);  // the child must not inherit (and repeat) unwritten figures
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        FILE* out = freopen("/dev/null", "w", stdout);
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

constexpr int REPEATS = 5;

double mbytes(uint64_t bytes) { return bytes / 1048576.0; }

std::string numbered(const char* prefix, unsigned n)
{
    char name[32];
    snprintf(name, sizeof name, "%s%06u", prefix, n);
    return name;
}

// 1 GiB in 24 files over 4 directories: two files in three text, the
// third random, each written block by block while the image is made.
testimg::image_spec large_files()
{
    testimg::image_spec spec;
    spec.opts.block_size = 131072;
    spec.opts.level = 6;
    spec.opts.mkfs_time = 1700000000;
    constexpr unsigned files = 24, dirs = 4;
    for (unsigned d = 0; d < dirs; d++)
        spec.entries.push_back(testimg::make_dir("/" + numbered("d", d), 0755, 0, 0, 1700000000));
    for (unsigned i = 0; i < files; i++) {
        testimg::fill_kind fill = i % 3 == 2 ? testimg::fill_kind::random : testimg::fill_kind::text;
        testimg::entry e = testimg::make_generated_file(
            "/" + numbered("d", i % dirs) + "/" + numbered("f", i), fill, (1ull << 30) / files, 1000 + i);
        e.mtime = 1700000000;
        spec.entries.push_back(e);
    }
    return spec;
}

struct image_case {
    std::string label;
    std::string image;
    double data_mbytes;
};

// depack (default options and -p 1) against cp -r of the tree it extracts.
// The three runs take turns, so that a change in the machine's load
// meanwhile weighs on all of them alike.
void compare(const std::string& depack, const std::string& work, const image_case& c)
{
    std::string tree = work + "/tree", dest = work + "/out";
    remove_tree(tree);
    measured first = run({depack, "-n", "-d", tree, c.image});
    if (first.status != 0)
        printf("  (the first extraction ended with status %d)\n", first.status);

    struct variant {
        std::string label;
        std::vector<std::string> argv;
        std::vector<double> times;
        measured m;
    };
    std::vector<variant> variants = {
        {"cp -r of the tree", {"/bin/cp", "-r", tree, dest}, {}, {}},
        {"depack (default)", {depack, "-n", "-d", dest, c.image}, {}, {}},
        {"depack -p 1", {depack, "-n", "-p", "1", "-d", dest, c.image}, {}, {}},
    };
    for (variant& v : variants)
        v.m.status = 0;
    for (int i = 0; i < REPEATS; i++) {
        for (variant& v : variants) {
            remove_tree(dest);
            measured m = run(v.argv);
            v.times.push_back(m.seconds);
            v.m.peak_kbytes = std::max(v.m.peak_kbytes, m.peak_kbytes);
            if (v.m.status == 0)
                v.m.status = m.status;
        }
    }
    remove_tree(dest);
    for (variant& v : variants) {
        std::sort(v.times.begin(), v.times.end());
        v.m.seconds = v.times[REPEATS / 2];
    }
    double cp = variants[0].m.seconds;
    printf("  %-24s %7.3f s\n", variants[0].label.c_str(), cp);
    for (size_t i = 1; i < variants.size(); i++) {
        const measured& m = variants[i].m;
        printf("  %-24s %7.3f s  %7.1f MB/s  %.2f x cp -r  peak RSS %ld MiB  status %d\n",
               variants[i].label.c_str(), m.seconds, c.data_mbytes / m.seconds, m.seconds / cp,
               m.peak_kbytes / 1024, m.status);
    }
    remove_tree(tree);
}

// The median time of depack extracting `image` with `options`; the peak
// memory and the first failing status go to `worst`.
double median_extraction(const std::string& depack, const std::string& image, const std::string& dest,
                         const std::vector<std::string>& options, measured& worst)
{
    std::vector<double> times;
    for (int i = 0; i < REPEATS; i++) {
        remove_tree(dest);
        std::vector<std::string> argv{depack, "-n"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-d", dest, image});
        measured m = run(argv);
        times.push_back(m.seconds);
        worst.peak_kbytes = std::max(worst.peak_kbytes, m.peak_kbytes);
        worst.status = i == 0 || worst.status == 0 ? m.status : worst.status;
    }
    std::sort(times.begin(), times.end());
    return times[REPEATS / 2];
}

// Makes `spec` and times depack's default extraction of it; then, for each
// count of `curve`, with that many inflating threads (-p), against N times
// the rate of one.
void time_image(const std::string& depack, const std::string& work, const std::string& label,
                const testimg::image_spec& spec, const std::vector<int>& curve = {})
{
    std::string image = work + "/variant.sqsh", dest = work + "/out";
    auto made_at = std::chrono::steady_clock::now();
    testimg::write_image(spec, image);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count();
    struct stat st;
    stat(image.c_str(), &st);
    measured worst;
    double seconds = median_extraction(depack, image, dest, {}, worst);
    printf("  %-16s %7.3f s  %7.1f MB/s  image %.0f MiB made in %.1f s, peak RSS %ld MiB, status %d\n",
           label.c_str(), seconds, 1024 / seconds, mbytes(st.st_size), took, worst.peak_kbytes / 1024,
           worst.status);
    double one = 0;
    for (int n : curve) {
        measured m;
        double t = median_extraction(depack, image, dest, {"-p", std::to_string(n)}, m);
        double rate = 1024 / t;
        if (one == 0)
            one = n * t;  // the time one thread would take
        printf("    -p %-2d %7.3f s  %7.1f MB/s  %.2f x the rate of one thread times %d, status %d\n", n, t, rate,
               one / (n * t), n, m.status);
    }
    remove_tree(dest);
    run({"/bin/rm", "-f", image});
}

// Runs each argv REPEATS times, taking turns, each time after removing
// what the runs made (`made`) and a sync; the median time of each.
std::vector<measured> medians(const std::vector<std::vector<std::string>>& argvs, const std::vector<std::string>& made)
{
    std::vector<std::vector<double>> times(argvs.size());
    std::vector<measured> result(argvs.size());
    for (int i = 0; i < REPEATS; i++) {
        for (size_t k = 0; k < argvs.size(); k++) {
            for (const std::string& path : made)
                remove_tree(path);
            measured m = run(argvs[k]);
            times[k].push_back(m.seconds);
            result[k].peak_kbytes = std::max(result[k].peak_kbytes, m.peak_kbytes);
            result[k].status = i == 0 || result[k].status == 0 ? m.status : result[k].status;
        }
    }
    for (size_t k = 0; k < argvs.size(); k++) {
        std::sort(times[k].begin(), times[k].end());
        result[k].seconds = times[k][REPEATS / 2];
    }
    return result;
}

// -tar of the 1 GiB image beside its extraction, and -json of a million
// entries beside -lls.
void outputs(const std::string& depack, const std::string& work)
{
    std::string image = work + "/large.sqsh", dest = work + "/out", archive = work + "/out.tar";
    testimg::write_image(large_files(), image);
    printf("\noutputs: the 1 GiB image of large files\n");
    std::vector<measured> m = medians({{depack, "-n", "-d", dest, image}, {depack, "-n", "-tar", archive, image}},
                                      {dest, archive});
    struct stat st = {};
    stat(archive.c_str(), &st);
    printf("  %-24s %7.3f s  peak RSS %ld MiB  status %d\n", "depack (extraction)", m[0].seconds,
           m[0].peak_kbytes / 1024, m[0].status);
    printf("  %-24s %7.3f s  peak RSS %ld MiB  status %d  %.2f x extraction (goal <= 1.1)  archive %.0f MiB\n",
           "depack -tar FILE", m[1].seconds, m[1].peak_kbytes / 1024, m[1].status, m[1].seconds / m[0].seconds,
           mbytes(static_cast<uint64_t>(st.st_size)));
    remove_tree(dest);
    run({"/bin/rm", "-f", image, archive});

    testimg::synthetic_spec many;
    many.small_files = 1000000;
    many.small_size = 16;
    many.dirs = 1000;
    many.fill = testimg::fill_kind::text;
    std::string many_image = work + "/many.sqsh";
    auto made_at = std::chrono::steady_clock::now();
    testimg::write_image(testimg::synthetic_image(many), many_image);
    double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count();
    printf("outputs: an image of %u files in %u directories (made in %.1f s)\n", many.small_files, many.dirs, made);
    m = medians({{depack, "-lls", many_image}, {depack, "-json", many_image}}, {});
    printf("  %-24s %7.3f s  peak RSS %ld MiB  status %d\n", "depack -lls", m[0].seconds, m[0].peak_kbytes / 1024,
           m[0].status);
    printf("  %-24s %7.3f s  peak RSS %ld MiB  status %d  %.2f x -lls (goal <= 2)\n", "depack -json", m[1].seconds,
           m[1].peak_kbytes / 1024, m[1].status, m[1].seconds / m[0].seconds);
    run({"/bin/rm", "-f", many_image});
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string work = (argc > 1 ? argv[1] : "/tmp");
    work += "/bench-depack";
    remove_tree(work);
    mkdir(work.c_str(), 0755);
    const std::string depack = argc > 2 ? argv[2] : DEPACK_BIN;
    cpu_set_t usable;
    int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : get_nprocs();
    printf("depack benchmark of %s in %s, %d processors usable; times are medians of %d runs\n\n",
           depack.c_str(), work.c_str(), cpus, REPEATS);

    std::string only = argc > 3 ? argv[3] : "";
    std::string dest = work + "/out";
    if (only == "outputs") {
        outputs(depack, work);
        remove_tree(work);
        return 0;
    }
    if (only != "small" && only != "small-image" && only != "lzma") {
    std::string big_image = work + "/large.sqsh";
    auto t0 = std::chrono::steady_clock::now();
    testimg::write_image(large_files(), big_image);
    double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st;
    stat(big_image.c_str(), &st);
    printf("large files: 24 files, 1024 MiB (2/3 text, 1/3 random), image %.0f MiB (made in %.1f s)\n",
           mbytes(st.st_size), made);
    compare(depack, work, {"large", big_image, 1024.0});

    printf("  peak RSS against the cache sizes (-da, -fr):\n");
    for (int size : {16, 64}) {
        std::string mb = std::to_string(size);
        remove_tree(dest);
        measured m = run({depack, "-n", "-da", mb, "-fr", mb, "-d", dest, big_image});
        printf("    -da %3d -fr %3d: %7.3f s, peak RSS %ld MiB, status %d\n", size, size, m.seconds,
               m.peak_kbytes / 1024, m.status);
    }
    remove_tree(dest);
    run({"/bin/rm", "-f", big_image});
    }
    if (only == "large") {
        remove_tree(work);
        return 0;
    }

    // The same data as 4.0 images of three compressors, default options
    // (in a full run only).
    if (only.empty())
        printf("\n4.0 images of the same data, default options:\n");
    for (testimg::compressor c : {testimg::compressor::gzip, testimg::compressor::xz, testimg::compressor::zstd}) {
        if (!only.empty())
            break;
        const char* name = c == testimg::compressor::gzip ? "gzip" : c == testimg::compressor::xz ? "xz" : "zstd";
        testimg::image_spec v4 = large_files();
        v4.major = 4;
        v4.minor = 0;
        v4.opts.compression = c;
        // The inflating threads' scaling is measured where inflating costs
        // the most.
        time_image(depack, work, std::string("4.0 ") + name, v4,
                   c == testimg::compressor::xz ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{});
    }

    // Versions 1 to 3 with LZMA blocks: the standard framing against raw
    // streams, which are found by trials block by block. Level 1 keeps the
    // making of the images short; both are made alike.
    if (only.empty() || only == "lzma")
        printf("\n3.1 images of the same data with LZMA blocks, default options:\n");
    for (testimg::compressor c : {testimg::compressor::lzma, testimg::compressor::lzma_raw}) {
        if (!only.empty() && only != "lzma")
            break;
        testimg::image_spec v3 = large_files();
        v3.opts.compression = c;
        v3.opts.level = 1;
        time_image(depack, work, c == testimg::compressor::lzma ? "3.1 LZMA alone" : "3.1 raw LZMA", v3);
    }
    if (only == "lzma") {
        remove_tree(work);
        return 0;
    }

    testimg::synthetic_spec small;
    small.block_size = 131072;
    small.small_files = 100000;
    small.small_size = 2000;
    small.dirs = 100;
    small.fill = testimg::fill_kind::text;
    std::string small_image = work + "/small.sqsh";
    testimg::write_image(testimg::synthetic_image(small), small_image);
    struct stat st;
    stat(small_image.c_str(), &st);
    printf("\nsmall files: %u files of %llu bytes in %u directories, image %.1f MiB\n",
           small.small_files, static_cast<unsigned long long>(small.small_size), small.dirs,
           mbytes(st.st_size));
    if (only == "small-image") {  // keeps the image for profiling runs
        printf("kept %s\n", small_image.c_str());
        return 0;
    }
    compare(depack, work, {"small", small_image, mbytes(uint64_t{small.small_files} * small.small_size)});

    // Every file must arrive also when few descriptors may be open.
    remove_tree(dest);
    measured m = run({"/bin/sh", "-c", "ulimit -n 256 && exec " + depack + " -n -d " + dest + " " + small_image});
    measured all_there = run({"/bin/sh", "-c", "test $(find " + dest + " -type f | wc -l) -eq 100000"});
    printf("  under ulimit -n 256: %.3f s, status %d, every file there: %s\n", m.seconds, m.status,
           all_there.status == 0 ? "yes" : "NO");
    if (only.empty())
        outputs(depack, work);
    remove_tree(work);
    return 0;
}
