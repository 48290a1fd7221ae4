// Helpers for the image reading layer's tests: byte builders that follow the
// on-disk layouts, metadata blocks, and an image file opened as `fd`.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "format/squashfs.h"

namespace fmt_test {

using bytes = std::vector<unsigned char>;

// Stores `value` as field (offset, width) of the structure at `at` in b,
// growing b as needed.
inline void put(bytes& b, size_t at, unsigned offset, unsigned width, uint64_t value, int be) {
    size_t need = at + (offset + width + 7) / 8;
    if (b.size() < need) b.resize(need);
    put_field(b.data() + at, {offset, width}, value, be);
}

inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline bytes zlib_compress(const bytes& in) {
    uLongf length = compressBound(in.size());
    bytes out(length);
    EXPECT_EQ(compress(out.data(), &length, in.data(), in.size()), Z_OK);
    out.resize(length);
    return out;
}

// One metadata block holding `contents`: compressed unless `stored`; a
// check byte after the length word when `check`.
inline bytes meta_block(const bytes& contents, bool stored, int be, bool check = false) {
    bytes body = stored ? contents : zlib_compress(contents);
    bytes b;
    put(b, 0, 0, 16, body.size() | (stored ? 0x8000 : 0), be);
    if (check) b.push_back(0xFF);
    append(b, body);
    return b;
}

// The 119-byte superblock of a version-3 image (magic in the given order);
// the caller fills positions and counts.
struct super_fields {
    int be = 0;
    unsigned major = 3, minor = 1;
    uint32_t inode_count = 1, block_size = 4096, block_log = 12, flags = 0;
    uint32_t uid_count = 1, guid_count = 0, mkfs_time = 0, fragment_count = 0;
    uint64_t root_inode = 0, bytes_used = 0, uid_start = 0, inode_table_start = 0;
    uint64_t directory_table_start = 0, fragment_table_start = 0;
};

inline bytes make_super(const super_fields& s) {
    bytes b(SQUASHFS_SUPER_BYTES, 0);
    put(b, 0, 0, 32, 0x73717368, s.be);  // "hsqs" little-endian, "sqsh" big-endian
    put(b, 0, 32, 32, s.inode_count, s.be);
    put(b, 0, 224, 16, s.major, s.be);
    put(b, 0, 240, 16, s.minor, s.be);
    put(b, 0, 272, 16, s.block_log, s.be);
    put(b, 0, 288, 8, s.flags, s.be);
    put(b, 0, 296, 8, s.uid_count, s.be);
    put(b, 0, 304, 8, s.guid_count, s.be);
    put(b, 0, 312, 32, s.mkfs_time, s.be);
    put(b, 0, 344, 64, s.root_inode, s.be);
    put(b, 0, 408, 32, s.block_size, s.be);
    put(b, 0, 440, 32, s.fragment_count, s.be);
    put(b, 0, 504, 64, s.bytes_used, s.be);
    put(b, 0, 568, 64, s.uid_start, s.be);
    put(b, 0, 696, 64, s.inode_table_start, s.be);
    put(b, 0, 760, 64, s.directory_table_start, s.be);
    put(b, 0, 824, 64, s.fragment_table_start, s.be);
    return b;
}

// Clears everything the format layer holds between tests.
inline void reset_format() {
    sBlk = superblock{};
    swap = 0;
    s_ops = squashfs_operations{};
    inode_table.clear();
    directory_table.clear();
    inode_table_hash.clear();
    directory_table_hash.clear();
    fragment_table.clear();
    fragment_loaded.clear();
    fragment_table_2.clear();
    fragment_loaded_2.clear();
    uid_table = guid_table = nullptr;
}

// Writes `image` to a file in a fresh folder and opens it as fd; closes it
// when the object goes.
class image_file {
public:
    explicit image_file(const bytes& image) {
        path_ = dir_ / "image.sqsh";
        kit_test::write_file(path_, std::string(image.begin(), image.end()));
        fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
    }
    ~image_file() {
        close(fd);
        fd = -1;
    }
    const std::string& path() const { return path_; }

private:
    kit_test::temp_dir dir_;
    std::string path_;
};

}  // namespace fmt_test
