// Magic forms, the order of the metadata length words, and what -stat and
// -scan say of an image's variants.
#include "depack/format/variants.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"

namespace depack {

const magic_form magic_forms[MAGIC_FORMS] = {
    {"hsqs", 0, true},  {"sqsh", 1, true},  // 0x73717368, the standard magic
    {"shsq", 0, false}, {"qshs", 1, false}, // 0x71736873: each 16-bit half's bytes swapped
    {"zlqs", 0, false}, {"sqlz", 1, false}, // 0x73716c7a
    {"hsqt", 0, false}, {"tqsh", 1, false}, // 0x74717368
};


const magic_form* find_magic_form(const unsigned char* bytes) {
    for (const magic_form& m : magic_forms)
        if (memcmp(bytes, m.text, 4) == 0) return &m;
    return nullptr;
}

namespace {

// Reads the length words of a metadata block chain a piece at a time, so
// that a table of many small blocks costs one read per piece, not per block.
class word_reader {
public:
    explicit word_reader(const image_reader& read) : read_(read) {}

    // The two bytes at `position`; false when the image does not hold them.
    bool bytes_at(uint64_t position, unsigned char out[2]) {
        if (position < start_ || position + 2 > start_ + length_) {
            int got = read_(position, PIECE, piece_);
            if (got < 2) return false;
            start_ = position;
            length_ = static_cast<uint64_t>(got);
        }
        memcpy(out, piece_ + (position - start_), 2);
        return true;
    }

private:
    static constexpr int PIECE = 4096;
    const image_reader& read_;
    unsigned char piece_[PIECE];
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

int header_bytes(const superblock& s) { return (s.flags & SQUASHFS_CHECK) ? 3 : 2; }

// Stored length of a length word that a chain of metadata blocks may hold.
bool plausible_length(unsigned word) {
    unsigned length = word & (SQUASHFS_COMPRESSED_BIT - 1);
    return length >= 1 && length <= SQUASHFS_METADATA_SIZE;
}

const char* order_name(int big_endian) { return big_endian ? "big" : "little"; }

// The blocks the probe looks at for a compressed one; a table of stored
// blocks tells nothing more further on.
constexpr int PROBE_BLOCKS = 16;

}  // namespace

bool length_walk_lands(const image_reader& read, uint64_t start, uint64_t end, int big_endian, int header) {
    word_reader words(read);
    uint64_t position = start;
    while (position < end) {
        unsigned char b[2];
        if (!words.bytes_at(position, b)) return false;
        unsigned word = get_u16(b, big_endian);
        if (!plausible_length(word)) return false;
        position += static_cast<uint64_t>(header) + (word & (SQUASHFS_COMPRESSED_BIT - 1));
    }
    return position == end;
}

namespace {

// Where the metadata blocks that follow the directory table end: the first
// table index after it (the fragment, export or id index, or in versions
// 1 to 3 the uid table), or 0 when the superblock names none.
uint64_t metadata_end_after_directories(const superblock& s) {
    uint64_t end = 0;
    for (uint64_t table : {s.fragment_table_start, s.lookup_table_start, s.uid_start, s.guid_start})
        if (table > s.directory_table_start && table <= s.bytes_used && (end == 0 || table < end)) end = table;
    return end;
}

}  // namespace

int length_words_in_other_order(const image_reader& read, const superblock& s, int big_endian) {
    int header = header_bytes(s);
    bool own = length_walk_lands(read, s.inode_table_start, s.directory_table_start, big_endian, header);
    bool other = length_walk_lands(read, s.inode_table_start, s.directory_table_start, !big_endian, header);
    if (own && other) {
        // Words that read alike both ways (0x8080, say) leave the inode
        // table undecided: the blocks after the directory table decide.
        uint64_t end = metadata_end_after_directories(s);
        if (end == 0) return 0;
        own = length_walk_lands(read, s.directory_table_start, end, big_endian, header);
        other = length_walk_lands(read, s.directory_table_start, end, !big_endian, header);
    }
    return !own && other ? 1 : 0;
}

image_variants probe_variants(const image_reader& read, const superblock& s, int big_endian,
                              const magic_form* magic, int swapped, const framing_order* order) {
    image_variants v;
    v.magic = magic;
    v.big_endian = big_endian;
    v.length_words_swapped = swapped;
    v.major = s.major;
    v.raw_announced = s.major < 4 && s.minor == 76;
    v.lzma_image = order == &lzma_framings;
    if (order == nullptr) return v;
    word_reader words(read);
    int header = header_bytes(s);
    uint64_t position = s.inode_table_start;
    for (int k = 0; k < PROBE_BLOCKS && position < s.directory_table_start; k++) {
        unsigned char b[2];
        if (!words.bytes_at(position, b)) break;
        unsigned word = get_u16(b, big_endian ^ swapped);
        if (!plausible_length(word)) break;
        int length = static_cast<int>(word & (SQUASHFS_COMPRESSED_BIT - 1));
        if (!metadata_stored(word)) {
            unsigned char first[14] = {};
            int got = read(position + static_cast<uint64_t>(header), std::min(length, 14), first);
            if (got < std::min(length, 14)) break;
            v.framing_seen = true;
            v.kind = first_matching(*order, first, length);
            v.properties = first[0];
            break;
        }
        position += static_cast<uint64_t>(header) + static_cast<uint64_t>(length);
    }
    return v;
}

namespace {

// The blocks' framing when it is not the version's usual one: what the
// -stat line names (after "Blocks are ") and the -scan note.
struct framing_words {
    std::string line;
    const char* note = nullptr;
};

framing_words unusual_framing(const image_variants& v) {
    framing_words w;
    if (v.framing_seen) {
        switch (v.kind) {
        case framing::lzma_raw:
            break;
        case framing::lzma_5byte: {
            char text[96];
            snprintf(text, sizeof text, "LZMA streams with a 5-byte header (lc %u, lp %u, pb %u)",
                     v.properties % 9, v.properties / 9 % 5, v.properties / 45);
            w.line = text;
            w.note = "LZMA blocks with a 5-byte header";
            return w;
        }
        case framing::zlib:
            if (v.major == 4 && v.lzma_image) {
                w.line = "zlib streams";
                w.note = "zlib blocks";
            }
            return w;
        case framing::lzma_alone:
            if (v.major == 4 && !v.lzma_image) {
                w.line = "LZMA alone streams";
                w.note = "LZMA alone blocks";
            }
            return w;
        }
    } else if (!v.raw_announced) {
        return w;
    }
    w.line = "raw LZMA streams (lc 3, lp 0, pb 2)";
    w.note = "raw LZMA blocks";
    return w;
}

}  // namespace

std::string variant_lines(const image_variants& v) {
    std::string text;
    if (v.magic != nullptr && !v.magic->standard)
        text += std::string("Magic number is \"") + v.magic->text + "\", not \"" +
                (v.big_endian ? "sqsh" : "hsqs") + "\"\n";
    if (v.length_words_swapped)
        text += std::string("Metadata length words are ") + order_name(!v.big_endian) + "-endian\n";
    framing_words w = unusual_framing(v);
    if (!w.line.empty()) text += "Blocks are " + w.line + "\n";
    return text;
}

std::string variant_notes(const image_variants& v) {
    std::string text;
    if (v.magic != nullptr && !v.magic->standard) text += std::string(", magic ") + v.magic->text;
    if (v.length_words_swapped) text += std::string(", ") + order_name(!v.big_endian) + "-endian length words";
    framing_words w = unusual_framing(v);
    if (w.note != nullptr) text += std::string(", ") + w.note;
    return text;
}

image_variants current_variants(const image& img) {
    image_reader read = [&img](uint64_t position, int size, void* buffer) {
        return peek_at(img, position, size, buffer);
    };
    return probe_variants(read, img.sBlk, img.swap, img.image_magic, img.length_words_swapped, img.block_framings);
}

}  // namespace depack
