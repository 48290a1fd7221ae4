// Helpers for the image reading layer's tests: byte builders that follow the
// on-disk layouts, metadata blocks, and an image file opened as the test
// image's `fd`.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "formats.h"
#include "depack/format/image.h"
#include "depack/format/squashfs.h"

using namespace depack;

namespace fmt_test {

// The image the tests build and read, one at a time: reset_format makes a
// fresh one (its file, opened by image_file, stays).
inline std::unique_ptr<depack::image>& test_image_slot() {
    static auto slot = std::make_unique<depack::image>();
    return slot;
}
inline depack::image& test_image() { return *test_image_slot(); }

// A record for the inode readers to fill, one for the whole test program
// (an inode_record holds a symbolic link target of 64 Kbytes).
inline depack::inode_record& test_record() {
    static auto record = std::make_unique<depack::inode_record>();
    return *record;
}

using bytes = std::vector<unsigned char>;

// Stores `value` as field (offset, width) of the structure at `at` in b,
// growing b as needed.
inline void put(bytes& b, size_t at, unsigned offset, unsigned width, uint64_t value, int be) {
    size_t need = at + (offset + width + 7) / 8;
    if (b.size() < need) b.resize(need);
    put_field(b.data() + at, {offset, width}, value, be);
}

// Stores `value` as field `field` of the writer's structure `structure_name`
// (its named field table, e.g. "reg_inode_3", "start_block") at `at` in b.
inline void put(bytes& b, size_t at, const char* structure_name, const char* field, uint64_t value, int be) {
    const testimg::field_def& f = testimg::named_field(structure_name, field);
    put(b, at, f.bit, f.width, value, be);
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
    put(b, 0, "superblock", "magic", 0x73717368, s.be);  // "hsqs" little-endian, "sqsh" big-endian
    put(b, 0, "superblock", "inode_count", s.inode_count, s.be);
    put(b, 0, "superblock", "major", s.major, s.be);
    put(b, 0, "superblock", "minor", s.minor, s.be);
    put(b, 0, "superblock", "block_log", s.block_log, s.be);
    put(b, 0, "superblock", "flags", s.flags, s.be);
    put(b, 0, "superblock", "uid_count", s.uid_count, s.be);
    put(b, 0, "superblock", "guid_count", s.guid_count, s.be);
    put(b, 0, "superblock", "mkfs_time", s.mkfs_time, s.be);
    put(b, 0, "superblock", "root_inode", s.root_inode, s.be);
    put(b, 0, "superblock", "block_size", s.block_size, s.be);
    put(b, 0, "superblock", "fragment_count", s.fragment_count, s.be);
    put(b, 0, "superblock", "bytes_used", s.bytes_used, s.be);
    put(b, 0, "superblock", "uid_start", s.uid_start, s.be);
    put(b, 0, "superblock", "inode_table_start", s.inode_table_start, s.be);
    put(b, 0, "superblock", "directory_table_start", s.directory_table_start, s.be);
    put(b, 0, "superblock", "fragment_table_start", s.fragment_table_start, s.be);
    return b;
}

// A version-3 superblock with room for a small inode table after it.
inline super_fields small_image(int be) {
    super_fields s;
    s.be = be;
    s.inode_table_start = 119;
    s.directory_table_start = 160;
    s.fragment_table_start = 180;
    s.uid_start = 180;
    s.bytes_used = 200;
    return s;
}

// The superblock alone, followed by zeros up to `length` bytes.
inline bytes image_of(const super_fields& s, size_t length = 200) {
    bytes b = make_super(s);
    b.resize(length, 0);
    return b;
}

// The superblock of a version-1 or version-2 image, `length` bytes with
// the rest zero: 32-bit positions and a 16-bit block size; version 2 adds
// the 32-bit block size and the fragment table fields.
struct legacy_super_fields {
    int be = 0;
    unsigned major = 2, minor = 0;
    uint32_t inode_count = 0, bytes_used = 0, uid_start = 0, inode_table_start = 0;
    uint32_t directory_table_start = 0, block_size_16 = 0, block_log = 0, flags = 0;
    uint32_t block_size = 0, fragment_table_start = 0;
};

inline bytes make_legacy_super(const legacy_super_fields& s, size_t length) {
    bytes b(length, 0);
    put(b, 0, "superblock", "magic", 0x73717368, s.be);
    put(b, 0, "superblock", "inode_count", s.inode_count, s.be);
    put(b, 0, "superblock", "bytes_used_32", s.bytes_used, s.be);
    put(b, 0, "superblock", "uid_start_32", s.uid_start, s.be);
    put(b, 0, "superblock", "inode_table_start_32", s.inode_table_start, s.be);
    put(b, 0, "superblock", "directory_table_start_32", s.directory_table_start, s.be);
    put(b, 0, "superblock", "major", s.major, s.be);
    put(b, 0, "superblock", "minor", s.minor, s.be);
    put(b, 0, "superblock", "block_size_16", s.block_size_16, s.be);
    put(b, 0, "superblock", "block_log", s.block_log, s.be);
    put(b, 0, "superblock", "flags", s.flags, s.be);
    put(b, 0, "superblock", "block_size", s.block_size, s.be);
    put(b, 0, "superblock", "fragment_table_start_32", s.fragment_table_start, s.be);
    return b;
}

// Starts a test with a fresh image, read from the file already open.
inline void reset_format() {
    int fd = test_image().fd;
    test_image_slot() = std::make_unique<depack::image>();
    test_image().fd = fd;
}

// Starts a test of tables held in memory: clears the format layer and sets
// the byte order, 4096-byte blocks and an id table of `uids` user ids
// followed by `gids` group ids, all in `ids`.
inline void start_tables(int be, uint32_t* ids, unsigned uids, unsigned gids) {
    reset_format();
    test_image().swap = be;
    test_image().sBlk.block_size = 4096;
    test_image().sBlk.block_log = 12;
    test_image().sBlk.uid_count = static_cast<uint8_t>(uids);
    test_image().sBlk.guid_count = static_cast<uint8_t>(gids);
    test_image().uid_table = ids;
    test_image().guid_table = ids + uids;
}

// A directory listing to build: runs of entries that share an inode block.
struct dirent_spec {
    std::string name;
    unsigned offset;
    unsigned type;
};

struct run_spec {
    uint32_t start_block;
    std::vector<dirent_spec> entries;
};

// The listing in the image's byte order: in version 3's layout (9-byte run
// headers and 5-byte entries, each ending in an inode number) or, when
// `legacy`, in that of versions 1 and 2 (4-byte run headers with a 24-bit
// block, 3-byte entries).
inline bytes listing_of(const std::vector<run_spec>& runs, int be, bool legacy = false) {
    bytes b;
    for (const run_spec& r : runs) {
        size_t at = b.size();
        const char* header = legacy ? "dir_header_2" : "dir_header_3";
        const char* entry = legacy ? "dir_entry_2" : "dir_entry_3";
        put(b, at, header, "count", r.entries.size() - 1, be);
        put(b, at, header, "start_block", r.start_block, be);
        if (!legacy) put(b, at, header, "inode_number", 1, be);
        for (const dirent_spec& e : r.entries) {
            at = b.size();
            put(b, at, entry, "offset", e.offset, be);
            put(b, at, entry, "type", e.type, be);
            put(b, at, entry, "size", e.name.size() - 1, be);
            if (!legacy) put(b, at, entry, "inode_number", 0, be);
            b.insert(b.end(), e.name.begin(), e.name.end());
        }
    }
    return b;
}

// What squashfs_readdir hands out, entry by entry, until the end.
struct read_entry {
    std::string name;
    uint32_t start_block, offset, type;
};

inline std::vector<read_entry> read_all(dir_listing* dir) {
    std::vector<read_entry> out;
    const char* name;
    uint32_t block, offset, type;
    while (squashfs_readdir(dir, &name, &block, &offset, &type)) out.push_back({name, block, offset, type});
    return out;
}

inline std::vector<std::string> names_of(dir_listing* dir) {
    std::vector<std::string> names;
    for (const read_entry& e : read_all(dir)) names.push_back(e.name);
    return names;
}

// Writes `image` to a file in a fresh folder and opens it as fd; closes it
// when the object goes.
class image_file {
public:
    explicit image_file(const bytes& image) {
        path_ = dir_ / "image.sqsh";
        kit_test::write_file(path_, std::string(image.begin(), image.end()));
        test_image().fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(test_image().fd, 0);
    }
    ~image_file() {
        close(test_image().fd);
        test_image().fd = -1;
    }
    const std::string& path() const { return path_; }

private:
    kit_test::temp_dir dir_;
    std::string path_;
};

}  // namespace fmt_test
