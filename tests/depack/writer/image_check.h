// A small, strict reader of the writer's images for the writer's own tests:
// it decodes the superblock, the tables and every inode, walks the tree and
// gives back each path with its attributes and contents, failing (through
// an exception) on anything out of place. It checks that an image holds
// together; it is not a second depack.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

#include "testimg.h"

namespace image_check {

using testimg::byte_order;

// read_image takes a whole image from its superblock to the contents of its files. The reader
// first fixes the byte order and table positions, then decodes the inode and directory tables into
// two flat buffers, each with a map from block position to buffer offset, then reads the fragment
// table, and last walks the tree from the root. That order matters: walk looks up inodes,
// listings, ids and fragments in what the earlier steps stored. Each path found becomes a
// found_entry in the found_image.
struct found_entry {
    uint32_t type = 0;  // 1..9 as stored
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0, mtime = 0;
    uint32_t inode_number = 0;  // version 3
    uint64_t inode_ref = 0;     // block << 16 | offset
    std::string contents;       // files
    std::string target;         // symbolic links
    uint32_t rdev = 0;
    // Keeps this value for a file with no fragment and for anything that is not a regular file.
    uint32_t fragment = 0xFFFFFFFF;
};

// Table positions are byte offsets from the start of the image. Paths begin with a slash, as in
// "/dir/file". Two hard links give two entries with the same inode_ref.
struct found_image {
    byte_order order = byte_order::little;
    int major = 0, minor = 0;
    uint32_t block_size = 0, inode_count = 0, fragment_count = 0;
    uint8_t flags = 0;
    uint64_t bytes_used = 0, inode_start = 0, dir_start = 0, frag_start = 0, uid_start = 0;
    uint32_t metadata_blocks = 0;   // inode and directory tables
    uint32_t max_runs = 0;          // most runs in one listing
    std::map<std::string, found_entry> entries;  // "" is the root
};

// Reads a field of up to 64 bits, starting `bit` bits after byte `at`. Little-endian order counts
// bits from the low end of each byte, big-endian from the high end. With bytes 0x12 0x34, a 4-bit
// field followed by a 12-bit one gives 2 and 0x341 in little-endian order, but 1 and 0x234 in
// big-endian order.
inline uint64_t bits(const std::string& s, size_t at, unsigned bit, unsigned width, byte_order order) {
    // The last byte touched is rounded up, so a field that ends inside a byte still needs that
    // whole byte to be present.
    if (at + (bit + width + 7) / 8 > s.size()) throw std::runtime_error("structure past the end");
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        unsigned pos = bit + i;
        unsigned char byte = static_cast<unsigned char>(s[at + pos / 8]);
        if (order == byte_order::little) {
            if (byte >> (pos % 8) & 1) v |= uint64_t(1) << i;
        } else {
            v = (v << 1) | ((byte >> (7 - pos % 8)) & 1);
        }
    }
    return v;
}

inline uint64_t integer(const std::string& s, size_t at, unsigned bytes, byte_order order) {
    return bits(s, at, 0, bytes * 8, order);
}

// Holds the image by reference, so the string must outlive the reader. read() appends to the
// members, so a reader is good for one call.
class reader {
public:
    explicit reader(const std::string& image) : img_(image) {}

    found_image read() {
        // An image shorter than four bytes matches neither string and ends in the exception.
        if (img_.compare(0, 4, "hsqs") == 0) f_.order = byte_order::little;
        else if (img_.compare(0, 4, "sqsh") == 0) f_.order = byte_order::big;
        else throw std::runtime_error("no magic");
        // Has to be set before the first u() call, which decodes with it.
        o_ = f_.order;
        f_.inode_count = u(4, 4);
        f_.major = static_cast<int>(u(28, 2));
        f_.minor = static_cast<int>(u(30, 2));
        f_.flags = static_cast<uint8_t>(u(36, 1));
        uid_count_ = static_cast<uint32_t>(u(37, 1));
        gid_count_ = static_cast<uint32_t>(u(38, 1));
        mkfs_time_ = static_cast<uint32_t>(u(39, 4));
        uint64_t root = u(43, 8);
        // Version 3 takes its positions from the 64-bit fields at the end of the superblock, the
        // older versions from the 32-bit ones near its start.
        if (f_.major == 3) {
            f_.block_size = static_cast<uint32_t>(u(51, 4));
            f_.fragment_count = static_cast<uint32_t>(u(55, 4));
            f_.bytes_used = u(63, 8);
            f_.uid_start = u(71, 8);
            f_.inode_start = u(87, 8);
            f_.dir_start = u(95, 8);
            f_.frag_start = u(103, 8);
        } else {
            f_.bytes_used = u(8, 4);
            f_.uid_start = u(12, 4);
            f_.inode_start = u(20, 4);
            f_.dir_start = u(24, 4);
            if (f_.major == 2) {
                f_.block_size = static_cast<uint32_t>(u(51, 4));
                f_.fragment_count = static_cast<uint32_t>(u(55, 4));
                f_.frag_start = u(59, 4);
            } else {
                f_.block_size = static_cast<uint32_t>(u(32, 2));
                // Block counts are worked out by dividing by block_size, so it must not remain
                // zero.
                if (f_.block_size == 0) f_.block_size = 32768;
                // Version 1 has no fragment table here. Giving it the id table's position lets the
                // order check and the directory table's end work unchanged.
                f_.frag_start = f_.uid_start;
            }
        }
        // The match is exact, so even padding after the last table is refused.
        if (f_.bytes_used != img_.size()) throw std::runtime_error("bytes_used is not the image size");
        // The superblock takes 119 bytes, so no table may begin sooner. The inode table must not
        // be empty, while the directory table may be.
        if (!(119 <= f_.inode_start && f_.inode_start < f_.dir_start && f_.dir_start <= f_.frag_start &&
              f_.frag_start <= f_.uid_start && f_.uid_start + 4 * (uid_count_ + gid_count_) <= f_.bytes_used))
            throw std::runtime_error("tables out of order");
        // The group ids are taken to follow the user ids directly, so one list holds both and a
        // group's index is shifted by uid_count_.
        for (uint32_t i = 0; i < uid_count_ + gid_count_; i++) ids_.push_back(static_cast<uint32_t>(u(f_.uid_start + 4 * i, 4)));
        load(f_.inode_start, f_.dir_start, inodes_, inode_map_);
        // The directory table runs to the fragment table's index; in
        // versions 2 and 3 the fragment table's own blocks lie before it.
        load(f_.dir_start, f_.major >= 2 ? fragment_blocks_start() : f_.frag_start, dirs_, dir_map_);
        read_fragments();
        walk(root, "", true);
        // numbers_ is keyed by inode reference, so an inode reached through several hard links
        // counts once, as it does in inode_count.
        if (numbers_.size() != f_.inode_count && f_.major == 3) throw std::runtime_error("inode_count differs");
        return f_;
    }

private:
    const std::string& img_;
    found_image f_;
    byte_order o_ = byte_order::little;
    uint32_t uid_count_ = 0, gid_count_ = 0, mkfs_time_ = 0;
    std::vector<uint32_t> ids_;
    std::string inodes_, dirs_;
    std::map<uint64_t, size_t> inode_map_, dir_map_;  // block position from table start -> buffer offset
    std::vector<std::pair<uint64_t, uint32_t>> frags_;
    std::map<uint64_t, int> numbers_;

    uint64_t u(uint64_t at, unsigned bytes) const { return integer(img_, at, bytes, o_); }

    // Decodes the metadata block at `at` and sets *next to the byte after it. The low 15 bits of
    // the leading word are the stored length, with 0 meaning 32768, and the top bit marks data
    // that is not compressed. For example, word 0x8010 is 16 raw bytes, and with a two-byte header
    // the next block starts at at + 18.
    std::string metadata_block(uint64_t at, uint64_t* next) const {
        uint64_t word = u(at, 2);
        // When this flag is set, a check byte of 0xFF stands between the length word and the data.
        uint64_t header = f_.flags & 4 ? 3 : 2;
        if (header == 3 && static_cast<unsigned char>(img_.at(at + 2)) != 0xFF) throw std::runtime_error("check byte");
        uint64_t len = word & 0x7FFF ? word & 0x7FFF : 32768;
        if (at + header + len > img_.size()) throw std::runtime_error("metadata block past the end");
        std::string stored = img_.substr(at + header, len);
        *next = at + header + len;
        if (word & 0x8000) return stored;
        return inflate(stored, 32768);
    }

    // room is an upper limit: uncompress fails when the data would need more, and that becomes the
    // exception. Shorter output is cut to its real length.
    static std::string inflate(const std::string& in, size_t room) {
        std::string out(room, '\0');
        uLongf n = room;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) != Z_OK)
            throw std::runtime_error("bad zlib stream");
        out.resize(n);
        return out;
    }

    // Appends the decoded blocks of one table to buf. As the blocks are joined, an inode or
    // listing that crosses from one block into the next can be read straight through.
    void load(uint64_t start, uint64_t end, std::string& buf, std::map<uint64_t, size_t>& map) {
        uint64_t at = start;
        while (at < end) {
            // Recorded before the append, so the value is where this block's data begins. Inode
            // references and listing positions count from the table's start, hence at - start.
            map[at - start] = buf.size();
            buf += metadata_block(at, &at);
            f_.metadata_blocks++;
        }
        // A block that crosses the table's end leaves `at` beyond it, which means that the
        // position of the next table or the length of a block is wrong.
        if (at != end) throw std::runtime_error("metadata blocks overrun their table");
    }

    // Gives the position of the first metadata block of fragment entries, which is the first
    // element of the index at frag_start. With no fragments there is no such element to read, and
    // frag_start itself is the limit.
    uint64_t fragment_blocks_start() const {
        uint32_t m = (f_.fragment_count * (f_.major == 3 ? 16 : 8) + 8191) / 8192;
        if (m == 0) return f_.frag_start;
        return u(f_.frag_start, f_.major == 3 ? 8 : 4);
    }

    void read_fragments() {
        if (f_.major < 2 || f_.fragment_count == 0) return;
        // An entry is 16 bytes in version 3 and 8 in version 2. psize is the width both of an
        // index element and of the start position within an entry; the 4-byte size word follows
        // that position.
        unsigned esize = f_.major == 3 ? 16 : 8, psize = f_.major == 3 ? 8 : 4;
        // Rounds up to blocks of 8192 bytes: in version 3, 512 entries fill one block and 513 need
        // two.
        uint32_t m = (f_.fragment_count * esize + 8191) / 8192;
        std::string table;
        for (uint32_t i = 0; i < m; i++) {
            uint64_t next = 0;
            // These blocks bypass load, so they are not counted in metadata_blocks.
            table += metadata_block(u(f_.frag_start + i * psize, psize), &next);
        }
        for (uint32_t i = 0; i < f_.fragment_count; i++)
            frags_.push_back({integer(table, i * esize, psize, o_), static_cast<uint32_t>(integer(table, i * esize + psize, 4, o_))});
    }

    // Turns a block position and an offset into an index in inodes_. Only the block is verified
    // here; bits() catches an offset that leads past the buffer when a field is read.
    size_t inode_at(uint64_t block, uint64_t offset) const {
        auto it = inode_map_.find(block);
        if (it == inode_map_.end()) throw std::runtime_error("inode block not found");
        return it->second + offset;
    }

    // The bit 0x1000000 marks a block that is not compressed, and the other bits are its stored
    // length: 0x1000200 is 512 raw bytes, 0x200 is 512 bytes of zlib data. The result may be
    // longer than expect, so callers cut it.
    std::string data_block(uint64_t at, uint32_t word, uint64_t expect) const {
        uint32_t len = word & ~0x1000000u;
        if (at + len > img_.size()) throw std::runtime_error("data block past the end");
        std::string stored = img_.substr(at, len);
        std::string out = word & 0x1000000 ? stored : inflate(stored, f_.block_size);
        if (out.size() < expect) throw std::runtime_error("data block too short");
        return out;
    }

    // Decodes the inode at ref, records it under path, and for a directory calls itself for each
    // entry. The upper bits of ref are the inode block's position and the low 16 the offset:
    // 0x450010 is offset 16 in the block at 0x45.
    void walk(uint64_t ref, const std::string& path, bool is_dir_expected) {
        found_entry e;
        e.inode_ref = ref;
        const std::string& t = inodes_;
        size_t at = inode_at(ref >> 16, ref & 0xFFFF);
        // A group index of this value means that the group id equals the user id. It is the
        // largest value of the field, which has 4 bits in version 1 and 8 later.
        uint32_t uid_index = 0, gid_index = 0, same = f_.major == 1 ? 15 : 255;
        size_t body = 0;  // bytes of the inode before its tail
        // Stands for inodes that store no time, such as version 1 and 2 links and devices; the
        // others overwrite it below.
        e.mtime = mkfs_time_;
        if (f_.major == 3) {
            e.type = static_cast<uint32_t>(bits(t, at, 0, 4, o_));
            e.mode = static_cast<uint32_t>(bits(t, at, 4, 12, o_));
            uid_index = static_cast<uint32_t>(bits(t, at, 16, 8, o_));
            gid_index = static_cast<uint32_t>(bits(t, at, 24, 8, o_));
            e.mtime = static_cast<uint32_t>(bits(t, at, 32, 32, o_));
            e.inode_number = static_cast<uint32_t>(bits(t, at, 64, 32, o_));
        } else if (f_.major == 2) {
            e.type = static_cast<uint32_t>(bits(t, at, 0, 4, o_));
            e.mode = static_cast<uint32_t>(bits(t, at, 4, 12, o_));
            uid_index = static_cast<uint32_t>(bits(t, at, 16, 8, o_));
            gid_index = static_cast<uint32_t>(bits(t, at, 24, 8, o_));
        } else {
            uint32_t c = static_cast<uint32_t>(bits(t, at, 0, 4, o_));
            e.mode = static_cast<uint32_t>(bits(t, at, 4, 12, o_));
            uid_index = static_cast<uint32_t>(bits(t, at, 16, 4, o_));
            gid_index = static_cast<uint32_t>(bits(t, at, 20, 4, o_));
            // Version 1 has 4 bits for the user index, so its upper part is kept elsewhere. For
            // code 0 it is in bits 28 to 31, and a second type field tells a socket from a fifo.
            if (c == 0) {
                e.type = bits(t, at, 24, 4, o_) == 7 ? 7 : 6;
                uid_index += static_cast<uint32_t>(bits(t, at, 28, 4, o_)) * 16;
            } else {
                // The codes 1 to 15 combine five types with three groups of 16 user ids: code 7 is
                // type 2 with 16 added to the user index.
                e.type = (c - 1) % 5 + 1;
                uid_index += (c - 1) / 5 * 16;
            }
        }
        // Checked before ids_ is indexed below, since operator[] does no checking of its own.
        if (uid_index >= uid_count_ || (gid_index != same && gid_index >= gid_count_))
            throw std::runtime_error("id index out of range at " + path);
        e.uid = ids_[uid_index];
        e.gid = gid_index == same ? e.uid : ids_[uid_count_ + gid_index];
        numbers_[ref]++;

        uint64_t listing_size = 0, listing_block = 0, listing_offset = 0, file_size = 0, start = 0;
        int v = f_.major;
        // Bit positions in the switch count from the start of the inode, as in the structures of
        // the version files.
        auto b = [&](unsigned bit, unsigned width) { return bits(t, at, bit, width, o_); };
        switch (e.type) {
        case 1:
            if (v == 3) { listing_size = b(128, 19); listing_offset = b(147, 13); listing_block = b(160, 32); }
            else if (v == 2) { listing_size = b(32, 19); listing_offset = b(51, 13); e.mtime = uint32_t(b(64, 32)); listing_block = b(96, 24); }
            else { listing_size = b(24, 19); listing_offset = b(43, 13); e.mtime = uint32_t(b(56, 32)); listing_block = b(88, 24); }
            break;
        case 8:
            if (v == 3) { listing_size = b(128, 27); listing_offset = b(155, 13); listing_block = b(168, 32); }
            else { listing_size = b(32, 27); listing_offset = b(59, 13); e.mtime = uint32_t(b(72, 32)); listing_block = b(104, 24); }
            break;
        case 2:
            // body is the size of the fixed part, where the block size list begins. Version 1 sets
            // no fragment, so the whole file is read from blocks.
            if (v == 3) { start = b(96, 64); e.fragment = uint32_t(b(160, 32)); file_size = b(224, 32); body = 32; }
            else if (v == 2) { e.mtime = uint32_t(b(32, 32)); start = b(64, 32); e.fragment = uint32_t(b(96, 32)); file_size = b(160, 32); body = 24; }
            else { e.mtime = uint32_t(b(24, 32)); start = b(56, 32); file_size = b(88, 32); body = 15; }
            break;
        case 9:
            // These are the positions in lreg_inode_3, whose 40 bytes come before the block size
            // list.
            start = b(128, 64); e.fragment = uint32_t(b(192, 32)); file_size = b(256, 64); body = 40;
            break;
        case 3: {
            // head is the inode's fixed size, and the target's length is its last 16 bits, right
            // before the target: bit 128 in version 3, 32 in version 2 and 24 in version 1.
            size_t head = v == 3 ? 18 : v == 2 ? 6 : 5;
            uint64_t n = b(head * 8 - 16, 16);
            e.target = t.substr(at + head, n);
            break;
        }
        case 4:
        case 5:
            e.rdev = uint32_t(b((v == 3 ? 18 : v == 2 ? 6 : 5) * 8 - 16, 16));
            break;
        case 6:
        case 7:
            break;
        default:
            throw std::runtime_error("bad inode type at " + path);
        }
        // Settled before any contents are read. The exact type is compared later, by the caller
        // that holds the directory entry.
        if (is_dir_expected != (e.type == 1 || e.type == 8)) throw std::runtime_error("type mismatch at " + path);

        if (e.type == 2 || e.type == 9) {
            uint64_t bs = f_.block_size;
            bool frag = e.fragment != 0xFFFFFFFF;
            // With a fragment only full blocks are listed and the rest lies in the fragment;
            // without one the last block may be short. For 300000 bytes in blocks of 131072 that
            // is 2 blocks and a tail of 37856, or 3 blocks with 37856 bytes expected from the
            // last.
            uint64_t blocks = frag ? file_size / bs : (file_size + bs - 1) / bs;
            uint64_t pos = start;
            for (uint64_t i = 0; i < blocks; i++) {
                uint64_t expect = std::min<uint64_t>(bs, file_size - i * bs);
                uint32_t word;
                if (v == 1) {
                    uint32_t w16 = uint32_t(integer(t, at + body + 2 * i, 2, o_));
                    // Converts a 16-bit word to the later form, so that 0x8200 becomes 0x1000200.
                    // A length of 0 becomes 32768, so the result is never zero and version 1 never
                    // takes the hole branch below.
                    word = (w16 & 0x7FFF ? w16 & 0x7FFF : 32768) | (w16 & 0x8000 ? 0x1000000 : 0);
                } else {
                    word = uint32_t(integer(t, at + body + 4 * i, 4, o_));
                }
                // A zero word is a hole: it reads as zeros and takes no room in the image, so pos
                // stays where it is.
                if (word == 0) {
                    e.contents.append(expect, '\0');
                    continue;
                }
                e.contents += data_block(pos, word, expect).substr(0, expect);
                // Blocks lie one after another, so the next begins after this one's stored length,
                // not its decoded length.
                pos += word & ~0x1000000u;
            }
            if (frag) {
                if (e.fragment >= frags_.size()) throw std::runtime_error("fragment out of range at " + path);
                uint64_t offset = v == 3 ? b(e.type == 9 ? 224 : 192, 32) : b(128, 32);
                // The expected size is 0 because the fragment's own length is unknown here; the
                // test on offset + tail does that work.
                std::string block = data_block(frags_[e.fragment].first, frags_[e.fragment].second, 0);
                uint64_t tail = file_size % bs;
                if (offset + tail > block.size()) throw std::runtime_error("tail past the fragment at " + path);
                e.contents += block.substr(offset, tail);
            }
        }
        // Stored before the descent, because the caller looks the type up in this map as soon as
        // walk returns.
        f_.entries[path] = e;

        if (e.type == 1 || e.type == 8) {
            auto it = dir_map_.find(listing_block);
            if (it == dir_map_.end()) {
                // An empty directory may name a block that is not there, for instance when the
                // directory table is empty. Version 3 stores the listing size plus 3, so 3 means
                // empty there and 0 does in the older versions.
                if (listing_size == (v == 3 ? 3u : 0u)) return;
                throw std::runtime_error("listing block not found at " + path);
            }
            size_t p = it->second + listing_offset;
            size_t end = p + listing_size - (v == 3 ? 3 : 0);
            uint32_t runs = 0;
            // A listing is a series of runs, each a header and its entries. All entries of a run
            // have their inodes in the one block that the header names.
            while (p < end) {
                runs++;
                // The stored count is one less than the number of entries, so a run is never
                // empty. The length of a name is handled the same way below.
                uint32_t count = uint32_t(bits(dirs_, p, 0, 8, o_)) + 1;
                uint64_t block = bits(dirs_, p, 8, v == 3 ? 32 : 24, o_);
                p += v == 3 ? 9 : 4;
                for (uint32_t k = 0; k < count; k++) {
                    uint64_t offset = bits(dirs_, p, 0, 13, o_);
                    uint32_t type = uint32_t(bits(dirs_, p, 13, 3, o_));
                    size_t size = size_t(bits(dirs_, p, 16, 8, o_)) + 1;
                    // In version 3 this also steps over the 16-bit inode number field, which is
                    // not compared with the inode.
                    p += v == 3 ? 5 : 3;
                    std::string name = dirs_.substr(p, size);
                    p += size;
                    walk(block << 16 | offset, path + "/" + name, type == 1);
                    uint32_t stored = f_.entries[path + "/" + name].type;
                    // Directory entries hold only basic types, so the extended codes 8 and 9 are
                    // taken as 1 and 2 before the comparison.
                    if ((stored == 8 ? 1 : stored == 9 ? 2 : stored) != type)
                        throw std::runtime_error("entry type differs from inode at " + path + "/" + name);
                }
            }
            // The loop tests p only between runs, so a run that goes past the listing's end is
            // noticed here.
            if (p != end) throw std::runtime_error("listing size differs at " + path);
            f_.max_runs = std::max(f_.max_runs, runs);
        }
    }
};

// The reader lasts only for this call and the result is a copy, so nothing returned refers to
// image.
inline found_image read_image(const std::string& image) { return reader(image).read(); }

}  // namespace image_check
