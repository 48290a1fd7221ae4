// Plausible superblocks and the search of a file for them.
#include "depack/format/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "depack/format/compressor.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/variants.h"
#include "depack/format/versions.h"
#include "depack/report/report.h"

namespace depack {

namespace {

// The major version sits at byte 28 in every version, the minor one after it.
constexpr field major_field{224, 16}, minor_field{240, 16};
constexpr size_t VERSION_BYTES = 30;

// The tables follow the superblock in order: the inode table, then the
// directory table, then every other table, all inside bytes_used; and
// bytes_used fits in the file. Judged in that order, so that bytes_used
// past the end of a superblock that is sound otherwise means an image cut
// short.
super_fault fits(uint64_t header, uint64_t inode_table, uint64_t directory_table,
                 std::initializer_list<uint64_t> others, uint64_t bytes_used, uint64_t rest) {
    if (inode_table < header || directory_table <= inode_table || directory_table > bytes_used)
        return super_fault::tables;
    for (uint64_t table : others)
        if (table < directory_table || table > bytes_used) return super_fault::tables;
    if (bytes_used > rest) return super_fault::bytes_used;
    return super_fault::none;
}

// The first index c in [from, limit) where a magic form begins and ends
// inside the `length` bytes at b, or `length` when there is none. Every
// form holds a 'q' in one of its four bytes, so one memchr finds them all.
size_t find_magic(const unsigned char* b, size_t from, size_t limit, size_t length) {
    size_t end = std::min(limit + 3, length);
    for (size_t j = from; j < end; j++) {
        const void* q = memchr(b + j, 'q', end - j);
        if (q == nullptr) break;
        j = static_cast<size_t>(static_cast<const unsigned char*>(q) - b);
        // The 'q' at byte k of a form starting at j - k; the earliest start first.
        for (size_t k = 4; k-- > 0;) {
            if (j < from + k || j - k >= limit || j - k + 4 > length) continue;
            const magic_form* form = find_magic_form(b + j - k);
            if (form != nullptr && form->text[k] == 'q') return j - k;
        }
    }
    return length;
}

// Fills the buffer from s.start, as much as the file has up to a piece and
// its overlap. False after a message when the read fails.
bool load_piece(super_search& s) {
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(s.piece + SQUASHFS_SUPER_BYTES - 1, s.file_size - s.start));
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(s.file, s.buffer + got, want - got, static_cast<off_t>(s.start + got));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) {
            report_error("Read on destination failed because %s\n", strerror(errno));
            return false;
        }
        if (n == 0) {
            // The file has become shorter: its end is here now.
            s.file_size = s.start + got;
            break;
        }
        got += static_cast<size_t>(n);
    }
    s.length = got;
    s.next = 0;
    s.loaded = true;
    return true;
}

}  // namespace

const char* compression_name(unsigned id) {
    return id >= 1 && id <= SQUASHFS_COMPRESSIONS ? decompressors[id - 1].name : nullptr;
}

super_fault super_fits(const superblock& s, uint64_t rest) {
    return fits(SQUASHFS_SUPER_BYTES, s.inode_table_start, s.directory_table_start,
                {s.fragment_table_start, s.uid_start}, s.bytes_used, rest);
}

super_fault super_fits_4(const superblock_4& s, uint64_t rest) {
    // The optional tables count only when present.
    auto present = [&](uint64_t position) {
        return position == SQUASHFS_INVALID_BLK ? s.directory_table_start : position;
    };
    return fits(SQUASHFS_SUPER_BYTES_4, s.inode_table_start, s.directory_table_start,
                {s.id_table_start, present(s.fragment_table_start), present(s.export_table_start),
                 present(s.xattr_id_table_start)},
                s.bytes_used, rest);
}

super_fault plausible_super(const unsigned char* bytes, size_t available, uint64_t rest,
                            found_super* found) {
    if (available < 4) return super_fault::magic;
    const magic_form* form = find_magic_form(bytes);
    if (form == nullptr) return super_fault::magic;
    int be = form->big_endian;
    if (available < VERSION_BYTES) return super_fault::magic;
    auto major = static_cast<unsigned>(get_field(bytes, major_field, be));
    if (available < static_cast<size_t>(super_bytes_of(major))) return super_fault::magic;
    found->big_endian = be;
    found->magic = form;
    const format_version* version = find_version(major, static_cast<unsigned>(get_field(bytes, minor_field, be)));
    if (version == nullptr) return super_fault::version;
    decoded_super d = version->decode(bytes, be);
    if (version->compressed_by && compression_name(d.own.compression) == nullptr) return super_fault::version;
    if (!block_size_valid(d.shape.block_size, d.shape.block_log)) return super_fault::blocks;
    super_fault fault = version->fits(d, rest);
    if (fault != super_fault::none && fault != super_fault::bytes_used) return fault;
    found->major = d.shape.major;
    found->minor = d.shape.minor;
    found->compression = d.own.compression;
    found->bytes_used = d.shape.bytes_used;
    found->inode_count = d.shape.inode_count;
    found->shape = d.shape;
    found->cut_short = fault == super_fault::bytes_used;
    found->present = rest;
    return fault;
}

bool start_search(super_search& s, int file, size_t piece) {
    off_t end = lseek(file, 0, SEEK_END);
    if (end == -1) {
        report_error("Lseek failed because %s\n", strerror(errno));
        return false;
    }
    s.file = file;
    s.file_size = static_cast<uint64_t>(end);
    s.piece = std::max<size_t>(piece, 1);
    // The kernel copies into a page-aligned buffer several times faster
    // than into one that is not.
    constexpr size_t PAGE = 4096;
    s.storage = std::make_unique_for_overwrite<unsigned char[]>(s.piece + SQUASHFS_SUPER_BYTES - 1 + PAGE);
    auto address = reinterpret_cast<uintptr_t>(s.storage.get());
    s.buffer = s.storage.get() + (PAGE - address % PAGE) % PAGE;
    s.start = 0;
    s.length = 0;
    s.next = 0;
    s.loaded = false;
    return true;
}

int next_super(super_search& s, found_super* found) {
    for (;;) {
        if (!s.loaded) {
            if (s.start >= s.file_size) return 0;
            if (!load_piece(s)) return -1;
        }
        // The last piece is judged to its end; any other up to the piece
        // size, the overlap being the next piece's beginning.
        bool last = s.start + s.length >= s.file_size;
        size_t limit = last ? s.length : std::min(s.piece, s.length);
        for (;;) {
            size_t c = find_magic(s.buffer, s.next, limit, s.length);
            if (c >= limit) break;
            s.next = c + 1;
            uint64_t at = s.start + c;
            super_fault fault = plausible_super(s.buffer + c, s.length - c, s.file_size - at, found);
            if (fault == super_fault::none || (fault == super_fault::bytes_used && s.cut_short_too)) {
                found->offset = at;
                return 1;
            }
        }
        s.start = last ? s.file_size : s.start + s.piece;
        s.loaded = false;
    }
}

std::string found_variant_notes(int file, const found_super& found) {
    image_reader read = [&](uint64_t position, int size, void* buffer) -> int {
        if (position > static_cast<uint64_t>(INT64_MAX) - found.offset) return -1;
        char* out = static_cast<char*>(buffer);
        int done = 0;
        while (done < size) {
            ssize_t got = pread(file, out + done, static_cast<size_t>(size - done),
                                static_cast<off_t>(found.offset + position + static_cast<uint64_t>(done)));
            if (got == -1 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<int>(got);
        }
        return done;
    };
    const format_version* version = find_version(found.major, found.minor);
    const framing_order* order = version == nullptr ? nullptr : framings_of(*version, found.compression);
    int swapped = length_words_in_other_order(read, found.shape, found.big_endian);
    return variant_notes(probe_variants(read, found.shape, found.big_endian, found.magic, swapped, order));
}

namespace {

// The fit of the image read_super recognised, by its version's rule.
super_fault image_fits(const image& img, uint64_t rest) {
    return find_version(img.sBlk.major, img.sBlk.minor)->fits(decoded_super{img.sBlk, img.sBlk_4}, rest);
}

}  // namespace

fatal check_cut_short(const image& img, const char* name) {
    uint64_t rest = image_size(img);
    if (image_fits(img, rest) != super_fault::bytes_used) return {};
    return cut_short(name, img.image_offset, img.sBlk.bytes_used, rest);
}

fatal cut_short(const char* name, uint64_t offset, uint64_t needed, uint64_t present) {
    auto at = static_cast<unsigned long long>(offset);
    if (offset == 0)
        return fatal::plain("Filesystem on %s is cut short: it needs %llu bytes, but the file holds only %llu\n",
                            name, static_cast<unsigned long long>(needed), static_cast<unsigned long long>(present));
    return fatal::plain("Filesystem on %s at offset %llu (0x%llx) is cut short: it needs %llu bytes, but only %llu "
                        "bytes follow the offset\n",
                        name, at, at, static_cast<unsigned long long>(needed),
                        static_cast<unsigned long long>(present));
}

std::string image_elsewhere(int file) {
    super_search search;
    found_super found;
    if (!start_search(search, file) || next_super(search, &found) != 1) return "";
    auto at = static_cast<unsigned long long>(found.offset);
    char text[160];
    snprintf(text, sizeof text, "a squashfs image starts at offset %llu (0x%llx): use -o %llu or -o auto\n", at, at,
             at);
    return text;
}

fatal check_image_fits(const image& img, const char* name) {
    uint64_t rest = image_size(img);
    auto offset = static_cast<unsigned long long>(img.image_offset);
    switch (image_fits(img, rest)) {
    case super_fault::none:
        return {};
    case super_fault::bytes_used:
        return fatal::plain("Filesystem on %s at offset %llu (0x%llx) uses %llu bytes, but only %llu bytes "
                            "follow the offset\n",
                            name, offset, offset, static_cast<unsigned long long>(img.sBlk.bytes_used),
                            static_cast<unsigned long long>(rest));
    default:
        return fatal::plain("Filesystem on %s at offset %llu (0x%llx) has its tables out of order or "
                            "outside its %llu bytes\n",
                            name, offset, offset, static_cast<unsigned long long>(img.sBlk.bytes_used));
    }
}

}  // namespace depack
