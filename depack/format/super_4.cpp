// Recognising a 4.0 image: its superblock, its decompressor, the bounds of
// its tables, and where its directory table ends.

#include <algorithm>

#include "depack/report/fatal.h"
#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/compressor.h"
#include "depack/format/fields.h"
#include "depack/format/framing.h"
#include "depack/format/image.h"
#include "depack/format/ops.h"
#include "depack/format/super.h"

namespace depack {


namespace {

namespace sb {
constexpr field magic{0, 32}, inode_count{32, 32}, mkfs_time{64, 32}, block_size{96, 32},
    fragment_count{128, 32}, compression{160, 16}, block_log{176, 16}, flags{192, 16}, id_count{208, 16},
    major{224, 16}, minor{240, 16}, root_inode{256, 64}, bytes_used{320, 64}, id_table_start{384, 64},
    xattr_id_table_start{448, 64}, inode_table_start{512, 64}, directory_table_start{576, 64},
    fragment_table_start{640, 64}, export_table_start{704, 64};
static_assert(fields_packed({magic, inode_count, mkfs_time, block_size, fragment_count, compression, block_log,
                             flags, id_count, major, minor, root_inode, bytes_used, id_table_start,
                             xattr_id_table_start, inode_table_start, directory_table_start,
                             fragment_table_start, export_table_start},
                            SQUASHFS_SUPER_BYTES_4));
}  // namespace sb

constexpr unsigned LZ4_OPTIONS_VERSION = 1;

// Reads `size` bytes at image position `position` without a message: a
// position the superblock names but the image lacks is refused by its
// table's loader. Through read_at, like every read of the image, so that
// the position counts from where the image begins in its file.
bool peek(const image& img, uint64_t position, void* buffer, size_t size) {
    if (!slice_fits(image_size(img), position, size)) return false;
    return read_at(img, position, static_cast<int>(size), buffer) == static_cast<int>(size);
}

// The first 64-bit value at `position`, when the image holds it.
bool peek_u64(const image& img, uint64_t position, uint64_t* value) {
    unsigned char b[8];
    if (!peek(img, position, b, sizeof b)) return false;
    *value = get_u64(b, img.swap);
    return true;
}

// Bounds of the tables that only 4.0 has: an indexed table of `count`
// entries of `entry_bytes` bytes has ceil(count * entry_bytes / 8192)
// index positions, which must lie in the image.
bool index_fits(uint64_t size, uint64_t start, uint64_t count, unsigned entry_bytes) {
    uint64_t blocks = (count * entry_bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
    return slice_fits(size, start, blocks * 8);
}

// The directory table runs up to the first byte of whatever follows it:
// the lowest of the first metadata blocks of the fragment, export and id
// tables, the xattr key/value area, and those tables' index positions,
// never past bytes_used. A position below the table's start cannot follow
// it and is passed over.
uint64_t directory_end(const image& img) {
    const superblock_4& s = img.sBlk_4;
    uint64_t end = s.bytes_used;
    auto consider = [&](uint64_t position) {
        if (position >= s.directory_table_start && position < end) end = position;
    };
    auto table = [&](uint64_t index, bool has_entries) {
        if (index == SQUASHFS_INVALID_BLK) return;
        consider(index);
        uint64_t first;
        if (has_entries && peek_u64(img, index, &first)) consider(first);
    };
    table(s.fragment_table_start, s.fragment_count > 0);
    table(s.export_table_start, s.inode_count > 0);
    table(s.id_table_start, s.id_count > 0);
    if (s.xattr_id_table_start != SQUASHFS_INVALID_BLK) {
        consider(s.xattr_id_table_start);
        uint64_t kv_start;
        if (peek_u64(img, s.xattr_id_table_start, &kv_start)) consider(kv_start);
    }
    return std::max(end, s.directory_table_start);
}

}  // namespace

superblock_4 decode_super_4(const unsigned char* b, int big_endian) {
    auto get = [&](field f) { return get_field(b, f, big_endian); };
    superblock_4 s{};
    s.magic = static_cast<uint32_t>(get(sb::magic));
    s.inode_count = static_cast<uint32_t>(get(sb::inode_count));
    s.mkfs_time = static_cast<uint32_t>(get(sb::mkfs_time));
    s.block_size = static_cast<uint32_t>(get(sb::block_size));
    s.fragment_count = static_cast<uint32_t>(get(sb::fragment_count));
    s.compression = static_cast<uint16_t>(get(sb::compression));
    s.block_log = static_cast<uint16_t>(get(sb::block_log));
    s.flags = static_cast<uint16_t>(get(sb::flags));
    s.id_count = static_cast<uint16_t>(get(sb::id_count));
    s.major = static_cast<uint16_t>(get(sb::major));
    s.minor = static_cast<uint16_t>(get(sb::minor));
    s.root_inode = get(sb::root_inode);
    s.bytes_used = get(sb::bytes_used);
    s.id_table_start = get(sb::id_table_start);
    s.xattr_id_table_start = get(sb::xattr_id_table_start);
    s.inode_table_start = get(sb::inode_table_start);
    s.directory_table_start = get(sb::directory_table_start);
    s.fragment_table_start = get(sb::fragment_table_start);
    s.export_table_start = get(sb::export_table_start);
    return s;
}

fatal finish_super_4(image& img, const char* name) {
    const superblock_4& s = img.sBlk_4;
    uint64_t size = image_size(img);
    // Every id is named by some inode; the index of the id table lies in
    // the image like the other tables' indexes.
    if (s.id_count == 0 || !index_fits(size, s.id_table_start, s.id_count, 4))
        return fatal::plain("Filesystem on %s claims %u ids with their index at %llu, which an image of %llu "
                            "bytes cannot hold\n",
                            name, s.id_count, static_cast<unsigned long long>(s.id_table_start),
                            static_cast<unsigned long long>(size));
    if (s.xattr_id_table_start != SQUASHFS_INVALID_BLK && !slice_fits(size, s.xattr_id_table_start, 16))
        return fatal::plain("Filesystem on %s has its xattr id table at %llu, past the end of an image of %llu "
                            "bytes\n",
                            name, static_cast<unsigned long long>(s.xattr_id_table_start),
                            static_cast<unsigned long long>(size));
    // Only lz4's options matter to a reader: a format version other than
    // 1 is one it cannot know.
    if ((s.flags & SQUASHFS_COMP_OPT) && s.compression == 5) {
        unsigned char options[SQUASHFS_METADATA_SIZE];
        int got = read_block(img, SQUASHFS_SUPER_BYTES_4, nullptr, options);
        if (got < 8) return fatal::plain("Filesystem on %s has damaged lz4 compressor options\n", name);
        uint32_t version = get_u32(options, img.swap);
        if (version != LZ4_OPTIONS_VERSION)
            return fatal::plain("Filesystem on %s has lz4 compressor options of version %u; only version %u "
                                "is known\n",
                                name, version, LZ4_OPTIONS_VERSION);
    }
    img.sBlk.directory_table_end = directory_end(img);
    return {};
}

}  // namespace depack
