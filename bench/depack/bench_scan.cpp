// Usage: bench_scan [WORK_DIR]  (default /tmp; needs about 1 GiB free)
//
// Measures the search for images inside a firmware file: depack -scan and
// depack -offset auto -stat on a 1 GiB file of random bytes with a false
// magic word in every MiB, a superblock whose bytes_used runs past the end
// of the file in every 64 MiB and one real image near the end, against cat
// reading the same file to /dev/null. The file is read from the page cache
// in every run (the first run warms it). Prints figures; checks nothing.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testimg.h"

namespace {

constexpr int REPEATS = 5;

// The best wall time of REPEATS runs of a shell command line.
double best_seconds(const std::string& command, int* status) {
    double best = 0;
    fflush(stdout);  // the child must not repeat unwritten figures
    for (int i = 0; i < REPEATS; i++) {
        auto started = std::chrono::steady_clock::now();
        *status = std::system(command.c_str());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (i == 0 || s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string work = argc > 1 ? argv[1] : "/tmp";
    std::string file = work + "/bench-scan.bin";
    const std::string depack = DEPACK_BIN;
    const uint64_t size = 1ull << 30, mib = 1ull << 20;

    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.entries.push_back(testimg::make_file("/etc/motd", "hello\n"));
    std::string image = testimg::make_image(spec);
    testimg::image_spec too_long = spec;
    too_long.dmg.superblock.push_back({"bytes_used", 1ull << 40});
    std::string too_long_image = testimg::make_image(too_long);
    const uint64_t image_at = size - mib + 7;

    FILE* out = fopen(file.c_str(), "wb");
    if (out == nullptr) {
        perror(file.c_str());
        return 1;
    }
    std::string piece(mib, '\0');
    uint64_t state = 88172645463325252ull;
    for (uint64_t at = 0; at < size; at += mib) {
        for (size_t i = 0; i < piece.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            piece.replace(i, 8, reinterpret_cast<const char*>(&state), 8);
        }
        piece.replace(4093, 4, "hsqs");
        if (at % (64 * mib) == 0) piece.replace(100003, too_long_image.size(), too_long_image);
        if (at == image_at - image_at % mib) piece.replace(image_at % mib, image.size(), image);
        fwrite(piece.data(), 1, piece.size(), out);
    }
    fclose(out);

    printf("search of a %llu MiB file; times are the best of %d runs, file in the page cache\n",
           static_cast<unsigned long long>(size / mib), REPEATS);
    int status;
    best_seconds("cat " + file + " > /dev/null", &status);  // warms the page cache
    double cat = best_seconds("cat " + file + " > /dev/null", &status);
    printf("  %-32s %6.3f s  %7.0f MiB/s\n", "cat FILE > /dev/null", cat, size / mib / cat);
    double scan = best_seconds(depack + " -scan " + file + " > /dev/null", &status);
    printf("  %-32s %6.3f s  %7.0f MiB/s  (%.2f x cat, status %d)\n", "depack -scan FILE", scan,
           size / mib / scan, scan / cat, status);
    double found = best_seconds(depack + " -o auto -stat " + file + " > /dev/null 2>&1", &status);
    printf("  %-32s %6.3f s  %7.0f MiB/s  (%.2f x cat, status %d)\n", "depack -o auto -stat FILE", found,
           size / mib / found, found / cat, status);
    printf("what -scan lists:\n");
    fflush(stdout);
    std::system((depack + " -scan " + file).c_str());
    std::remove(file.c_str());
    return 0;
}
