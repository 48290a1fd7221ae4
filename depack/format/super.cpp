// Recognising the image: superblock, byte order, version, and the -stat
// report.
#include "depack/format/super.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "depack/report/report.h"
#include "depack/format/compressor.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/ops.h"
#include "depack/format/framing.h"
#include "depack/format/scan.h"
#include "depack/format/variants.h"
#include "depack/format/versions.h"

namespace depack {


namespace {

// The superblock's 27 fields, byte-aligned, in order.
namespace sb {
// Names ending in _32 or _16 are the narrow forms used by versions 1 and 2; widen_super copies
// them into the full-width fields further on. root_inode starts at bit 344, byte 43, so the 64-bit
// values are unaligned and are taken out by position. The last field ends at bit 952, byte 119.
constexpr field magic{0, 32}, inode_count{32, 32}, bytes_used_32{64, 32}, uid_start_32{96, 32},
    guid_start_32{128, 32}, inode_table_start_32{160, 32}, directory_table_start_32{192, 32},
    major{224, 16}, minor{240, 16}, block_size_16{256, 16}, block_log{272, 16}, flags{288, 8},
    uid_count{296, 8}, guid_count{304, 8}, mkfs_time{312, 32}, root_inode{344, 64},
    block_size{408, 32}, fragment_count{440, 32}, fragment_table_start_32{472, 32},
    bytes_used{504, 64}, uid_start{568, 64}, guid_start{632, 64}, inode_table_start{696, 64},
    directory_table_start{760, 64}, fragment_table_start{824, 64}, lookup_table_start{888, 64};
static_assert(fields_packed({magic, inode_count, bytes_used_32, uid_start_32, guid_start_32,
                             inode_table_start_32, directory_table_start_32, major, minor,
                             block_size_16, block_log, flags, uid_count, guid_count, mkfs_time,
                             root_inode, block_size, fragment_count, fragment_table_start_32,
                             bytes_used, uid_start, guid_start, inode_table_start,
                             directory_table_start, fragment_table_start, lookup_table_start},
                            SQUASHFS_SUPER_BYTES));
}  // namespace sb

// Smallest inode of each version in bytes: every inode of the inode table
// takes at least this much of its uncompressed contents.
unsigned smallest_inode(int major) { return major == 1 ? 3 : major == 2 ? 4 : major == 3 ? 12 : 20; }

// Refuses sizes that the rest of the run would trust: the block size drives
// every data buffer, and inode_count and fragment_count size tables that are
// allocated before anything else is read.
fatal check_super(const image& img, const char* name) {
    if (!block_size_valid(img.sBlk.block_size, img.sBlk.block_log))
        return fatal::plain("Filesystem on %s has block size %u with block_log %u; a power of two from "
                            "4096 to 1048576 and its logarithm are expected\n",
                            name, img.sBlk.block_size, img.sBlk.block_log);
    uint64_t size = image_size(img);
    // Each metadata block takes at least 3 bytes of the image (length word
    // and one stored byte) and holds at most 8192 bytes of inodes.
    uint64_t table = 0;
    if (img.sBlk.directory_table_start > img.sBlk.inode_table_start && img.sBlk.inode_table_start < size)
        table = (img.sBlk.directory_table_start < size ? img.sBlk.directory_table_start : size) -
                img.sBlk.inode_table_start;
    uint64_t most_inodes = table / 3 * 8192 / smallest_inode(img.sBlk.major);
    if (img.sBlk.inode_count > most_inodes)
        return fatal::plain("Filesystem on %s claims %u inodes, more than its inode table of %llu bytes "
                            "can hold\n",
                            name, img.sBlk.inode_count, static_cast<unsigned long long>(table));
    // Every fragment entry names a fragment block of at least one byte.
    if (img.sBlk.major > 1 && img.sBlk.fragment_count > size)
        return fatal::plain("Filesystem on %s claims %u fragments, more than an image of %llu bytes can "
                            "hold\n",
                            name, img.sBlk.fragment_count, static_cast<unsigned long long>(size));
    return {};
}

// Decides the byte order of the metadata length words before any metadata
// block is read.
void decide_length_words(image& img) {
    image_reader read = [&img](uint64_t position, int size, void* buffer) {
        return peek_at(img, position, size, buffer);
    };
    img.length_words_swapped = length_words_in_other_order(read, img.sBlk, img.swap);
}

}  // namespace

// Only decodes and judges nothing, so it can also be run on bytes that merely look like a
// superblock. b must have SQUASHFS_SUPER_BYTES readable bytes. For versions 1 and 2 the wide
// fields hold no usable values until widen_super has run.
superblock decode_super(const unsigned char* b, int big_endian) {
    auto get = [&](field f) { return get_field(b, f, big_endian); };
    // Members with no field in the image, such as directory_table_end, start at zero.
    superblock s{};
    s.magic = static_cast<uint32_t>(get(sb::magic));
    s.inode_count = static_cast<uint32_t>(get(sb::inode_count));
    s.bytes_used_32 = static_cast<uint32_t>(get(sb::bytes_used_32));
    s.uid_start_32 = static_cast<uint32_t>(get(sb::uid_start_32));
    s.guid_start_32 = static_cast<uint32_t>(get(sb::guid_start_32));
    s.inode_table_start_32 = static_cast<uint32_t>(get(sb::inode_table_start_32));
    s.directory_table_start_32 = static_cast<uint32_t>(get(sb::directory_table_start_32));
    s.major = static_cast<uint16_t>(get(sb::major));
    s.minor = static_cast<uint16_t>(get(sb::minor));
    s.block_size_16 = static_cast<uint16_t>(get(sb::block_size_16));
    s.block_log = static_cast<uint16_t>(get(sb::block_log));
    s.flags = static_cast<uint8_t>(get(sb::flags));
    s.uid_count = static_cast<uint8_t>(get(sb::uid_count));
    s.guid_count = static_cast<uint8_t>(get(sb::guid_count));
    s.mkfs_time = static_cast<uint32_t>(get(sb::mkfs_time));
    s.root_inode = get(sb::root_inode);
    s.block_size = static_cast<uint32_t>(get(sb::block_size));
    s.fragment_count = static_cast<uint32_t>(get(sb::fragment_count));
    s.fragment_table_start_32 = static_cast<uint32_t>(get(sb::fragment_table_start_32));
    s.bytes_used = get(sb::bytes_used);
    s.uid_start = get(sb::uid_start);
    s.guid_start = get(sb::guid_start);
    s.inode_table_start = get(sb::inode_table_start);
    s.directory_table_start = get(sb::directory_table_start);
    s.fragment_table_start = get(sb::fragment_table_start);
    s.lookup_table_start = get(sb::lookup_table_start);
    return s;
}

void widen_super(superblock& s) {
    // Version 3 already stores the wide fields, and copying over them would destroy them. The
    // narrow fields are not changed, so a second call gives the same result.
    if (s.major != 1 && s.major != 2) return;
    s.bytes_used = s.bytes_used_32;
    s.uid_start = s.uid_start_32;
    s.guid_start = s.guid_start_32;
    s.inode_table_start = s.inode_table_start_32;
    s.directory_table_start = s.directory_table_start_32;
    if (s.major == 1) {
        // Version 1 has only the 16-bit size, so its largest power of two is 32768. Version 2
        // keeps the 32-bit block_size that was decoded.
        s.block_size = s.block_size_16;
        // The directory table ends where the uid table begins.
        s.fragment_table_start = s.uid_start_32;
    } else {
        s.fragment_table_start = s.fragment_table_start_32;
    }
}

fatal read_super(image& img, const char* name) {
    unsigned char bytes[SQUASHFS_SUPER_BYTES] = {};
    // An image shorter than the superblock leaves the rest zero.
    read_at(img, 0, sizeof bytes, bytes);

    const magic_form* form = find_magic_form(bytes);
    if (form == nullptr)
        return fatal::plain("Can't find a SQUASHFS superblock on %s\n%s", name, image_elsewhere(img.fd).c_str());
    img.image_magic = form;
    img.swap = form->big_endian;
    if (img.swap) report_error("Reading a different endian SQUASHFS filesystem on %s\n", name);
    // The version numbers sit at the same place in every version.
    img.sBlk = decode_super(bytes, img.swap);
    img.length_words_swapped = 0;

    img.block_decompressor = &legacy_decompressor;
    img.block_framings = &legacy_framings;
    const format_version* version = find_version(img.sBlk.major, img.sBlk.minor);
    if (version == nullptr)
        return fatal::plain("Filesystem on %s is (%d:%d), which is a later filesystem version than I support!\n",
                            name, img.sBlk.major, img.sBlk.minor);
    decoded_super decoded = version->decode(bytes, img.swap);
    img.sBlk = decoded.shape;
    img.sBlk_4 = decoded.own;
    if (version->compressed_by) {
        fallible<const decompressor*> d =
            choose_decompressor(decompressors, SQUASHFS_COMPRESSIONS, img.sBlk_4.compression, name);
        if (d.error.failed()) return d.error;
        img.block_decompressor = d.value;
    }
    img.block_framings = framings_of(*version, img.sBlk_4.compression);
    img.s_ops = *version->ops;
    img.sBlk.directory_table_end = img.sBlk.fragment_table_start;
    if (fatal f = check_cut_short(img, name); f.failed()) return f;
    if (fatal f = check_super(img, name); f.failed()) return f;
    decide_length_words(img);
    return version->finish == nullptr ? fatal{} : version->finish(img, name);
}

}  // namespace depack
