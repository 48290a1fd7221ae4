// The table of versions read.
#include "depack/format/versions.h"

#include "depack/format/framing.h"
#include "depack/format/ops.h"
#include "depack/format/scan.h"

namespace depack {

namespace {

decoded_super decode_legacy(const unsigned char* bytes, int big_endian) {
    decoded_super d;
    d.shape = decode_super(bytes, big_endian);
    widen_super(d.shape);
    return d;
}

decoded_super decode_4(const unsigned char* bytes, int big_endian) {
    decoded_super d;
    d.own = decode_super_4(bytes, big_endian);
    d.shape = shape_of_4(d.own);
    return d;
}

super_fault fits_legacy(const decoded_super& s, uint64_t rest) { return super_fits(s.shape, rest); }
super_fault fits_4(const decoded_super& s, uint64_t rest) { return super_fits_4(s.own, rest); }

constexpr unsigned ANY_MINOR = 0xFFFF;

const format_version versions[] = {
    {1, 0, ANY_MINOR, SQUASHFS_SUPER_BYTES, decode_legacy, fits_legacy, nullptr, &squashfs_ops_1, &legacy_framings, false},
    {2, 0, ANY_MINOR, SQUASHFS_SUPER_BYTES, decode_legacy, fits_legacy, nullptr, &squashfs_ops_2, &legacy_framings, false},
    {3, 0, 1, SQUASHFS_SUPER_BYTES, decode_legacy, fits_legacy, nullptr, &squashfs_ops_3, &legacy_framings, false},
    // Raw LZMA blocks announced by their minor number.
    {3, 76, 76, SQUASHFS_SUPER_BYTES, decode_legacy, fits_legacy, nullptr, &squashfs_ops_3, &legacy_76_framings, false},
    {4, 0, 0, SQUASHFS_SUPER_BYTES_4, decode_4, fits_4, finish_super_4, &squashfs_ops_4, nullptr, true},
};

}  // namespace

const format_version* find_version(unsigned major, unsigned minor) {
    for (const format_version& v : versions)
        if (v.major == major && minor >= v.minor_first && minor <= v.minor_last) return &v;
    return nullptr;
}

int super_bytes_of(unsigned major) {
    for (const format_version& v : versions)
        if (v.major == major) return v.super_bytes;
    return SQUASHFS_SUPER_BYTES;
}

const framing_order* framings_of(const format_version& v, unsigned compression) {
    if (!v.compressed_by) return v.framings;
    return compression == 1 ? &gzip_framings : compression == 2 ? &lzma_framings : nullptr;
}

superblock shape_of_4(const superblock_4& s) {
    // The id table has its own loader (its count is 16-bit); the check byte
    // of flag 0x04 does not exist in this version.
    superblock w{};
    w.magic = s.magic;
    w.inode_count = s.inode_count;
    w.major = s.major;
    w.minor = s.minor;
    w.block_log = s.block_log;
    w.flags = static_cast<uint8_t>(s.flags & 0xFF & ~SQUASHFS_CHECK);
    w.mkfs_time = s.mkfs_time;
    w.root_inode = s.root_inode;
    w.block_size = s.block_size;
    w.fragment_count = s.fragment_count;
    w.bytes_used = s.bytes_used;
    w.uid_start = s.id_table_start;
    w.inode_table_start = s.inode_table_start;
    w.directory_table_start = s.directory_table_start;
    w.fragment_table_start = s.fragment_table_start;
    w.lookup_table_start = s.export_table_start;
    return w;
}

}  // namespace depack
