// Benchmark image descriptions: many files with generated contents, spread
// over a few directories. The contents are made while the image is written.
#include <cstdio>
#include <stdexcept>

#include "testimg.h"

namespace testimg {

// Turns a few counts and sizes into an image_spec: the directories first, then the large files,
// then the small ones, with zero-padded numbers as names. File entries carry only a fill, a size
// and a seed, and fixed times keep the result repeatable.
static std::string numbered(const char* prefix, uint32_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%06u", prefix, n);
    return name;
}

image_spec synthetic_image(const synthetic_spec& s) {
    if (s.dirs == 0) throw std::runtime_error("a synthetic image needs at least one directory");
    image_spec spec;
    spec.major = s.major;
    spec.minor = s.minor;
    spec.order = s.order;
    spec.opts.block_size = s.block_size;
    spec.opts.level = s.level;
    spec.opts.compression = s.compression;
    spec.opts.mkfs_time = 1700000000;
    for (uint32_t d = 0; d < s.dirs; d++) {
        entry e = make_dir("/" + numbered("d", d), 0755, 0, 0, 1700000000);
        spec.entries.push_back(e);
    }
    auto add = [&](const char* prefix, uint32_t i, uint64_t size, uint64_t seed) {
        // Files are dealt out in turn: with 4 directories, file 5 becomes /d000001/f000005.
        std::string path = "/" + numbered("d", i % s.dirs) + "/" + numbered(prefix, i);
        entry e = make_generated_file(path, s.fill, size, seed);
        e.mtime = 1700000000;
        spec.entries.push_back(e);
    };
    for (uint32_t i = 0; i < s.files; i++) add("f", i, s.file_size, s.seed * 1000003 + i);
    // Small files continue the seeds after the large ones: with seed 3 and 3 files, those use
    // 3000009 to 3000011 and these start at 3000012.
    for (uint32_t i = 0; i < s.small_files; i++) add("s", i, s.small_size, s.seed * 1000003 + s.files + i);
    return spec;
}

}  // namespace testimg
