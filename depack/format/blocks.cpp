// Metadata blocks, block size lists, and loading the inode and directory
// tables.
#include "depack/format/blocks.h"

#include <new>

#include "depack/report/report.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/inflate_zlib.h"
#include "depack/format/super.h"
#include "depack/format/variants.h"

namespace depack {


// Turns one metadata block on the image into plain bytes in buffer: decode the length word, bound
// the length, then copy or inflate. load_table chains calls through next, which is written only on
// success. A successful result is at least 1, so 0 can only mean failure.
int read_block(const image& img, uint64_t position, uint64_t* next, unsigned char* buffer) {
    unsigned char word_bytes[2];
    if (!read_bytes(img, position, 2, word_bytes)) return 0;
    // The length word can have the opposite byte order to the rest of the image, so the two flags
    // are XORed: when both are set they cancel out.
    unsigned word = get_u16(word_bytes, img.swap ^ img.length_words_swapped);
    // With SQUASHFS_CHECK set, one more byte sits between the length word and the data; it is
    // skipped, not examined.
    int header = (img.sBlk.flags & SQUASHFS_CHECK) ? 3 : 2;
    int length = metadata_length(word);

    // Neither the staging area nor the room in the tables holds more than
    // one metadata block's worth.
    if (length > SQUASHFS_METADATA_SIZE) {
        report_error("read_block: metadata block at %llu has a stored length of %d, more than %d\n",
                     static_cast<unsigned long long>(position), length, SQUASHFS_METADATA_SIZE);
        return 0;
    }

    int result;
    if (metadata_stored(word)) {
        if (!read_bytes(img, position + static_cast<uint64_t>(header), length, buffer)) return 0;
        result = length;
    } else {
        unsigned char staging[SQUASHFS_METADATA_SIZE];
        if (!read_bytes(img, position + static_cast<uint64_t>(header), length, staging)) return 0;
        result = inflate_block(img, staging, length, buffer, SQUASHFS_METADATA_SIZE);
        if (result <= 0) return 0;
    }
    // The step uses the stored length, not the inflated one: a block at 1000 with a 2-byte header
    // and 300 stored bytes puts the next at 1302.
    if (next) *next = position + static_cast<uint64_t>(header) + static_cast<uint64_t>(length);
    return result;
}

int read_block_list(const image& img, uint32_t* words, const unsigned char* source, int count) {
    for (int i = 0; i < count; i++) {
        words[i] = get_u32(source + 4 * i, img.swap);
        // The length is compared without bit 24, so a full-size uncompressed block passes, as does
        // a hole's 0. On failure the words up to and including the bad one are already written.
        if (data_block_length(words[i]) > img.sBlk.block_size) {
            report_error("read_block_list: block %d has a stored length of %u, more than the block "
                         "size %u\n",
                         i, data_block_length(words[i]), img.sBlk.block_size);
            return 0;
        }
    }
    return 1;
}

int add_entry(hash_table& table, uint32_t key, int value) {
    try {
        table[key] = value;
        return 1;
    } catch (const std::bad_alloc&) {
        report_error("add_hash: out of memory in malloc\n");
        return 0;
    }
}

int lookup_entry(const hash_table& table, uint32_t key) {
    auto it = table.find(key);
    // Table offsets start at 0, so -1 cannot be mistaken for one.
    return it == table.end() ? -1 : it->second;
}

namespace {

// Loads every metadata block from start up to end into table, recording
// each block under its image position before it is read.
fatal load_table(const image& img, uint64_t start, uint64_t end, std::vector<unsigned char>& table,
                 hash_table& hash,
                 const char* name) {
    size_t filled = 0;
    // The comparison is signed, so an end with its top bit set counts as negative and a
    // non-negative start loads nothing.
    while (static_cast<int64_t>(start) < static_cast<int64_t>(end)) {
        try {
            // read_block may write a full 8192 bytes, so that much room must exist first. Resizing
            // can move the buffer, hence table.data() is taken afresh for each block.
            table.resize(filled + SQUASHFS_METADATA_SIZE);
        } catch (const std::bad_alloc&) {
            return fatal::aborting_format("%s: out of memory in realloc\n", name);
        }
        add_entry(hash, static_cast<uint32_t>(start), static_cast<int>(filled));
        // start is both the position read and the place the next position is stored, which is what
        // advances the loop.
        int n = read_block(img, start, &start, table.data() + filled);
        if (n == 0) {
            return fatal::aborting_format("%s: failed to read block\n", name);
        }
        filled += static_cast<size_t>(n);
        // Offsets into the table are ints.
        if (filled > INT32_MAX - SQUASHFS_METADATA_SIZE) {
            return fatal::aborting_format("%s: table larger than 2 Gbytes\n", name);
        }
    }
    // Cuts off the unused room of the last block: contents of 8192 and 100 bytes begin at 0 and
    // 8192 and leave a table of 8292.
    table.resize(filled);
    return {};
}

}  // namespace

fatal uncompress_inode_table(image& img, uint64_t start, uint64_t end) {
    return load_table(img, start, end, img.inode_table, img.inode_table_hash, "uncompress_inode_table");
}

fatal uncompress_directory_table(image& img, uint64_t start, uint64_t end) {
    return load_table(img, start, end, img.directory_table, img.directory_table_hash, "uncompress_directory_table");
}

}  // namespace depack
