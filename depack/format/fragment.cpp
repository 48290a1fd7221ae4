// Loading a fragment table and looking its entries up, for versions 2 and 3.
#include "depack/format/fragment.h"

#include <algorithm>
#include <new>

#include "depack/report/fatal.h"
#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

namespace depack {

// Loading takes two steps: the index of metadata block positions is read first, then the blocks it
// points to are decoded into table, with a parallel flag in loaded for each entry. A bad block
// costs just its own entries, because lookup_fragment tests the flag before handing an entry out.
// Loading must therefore come before lookups, and a table left empty makes them all fail. The
// layout argument supplies the entry size, position width and decoder that differ between
// versions.
template <class Entry>
fatal load_fragment_table(image& img, const fragment_layout<Entry>& layout, std::vector<Entry>& table,
                         std::vector<bool>& loaded) {
    uint64_t n = img.sBlk.fragment_count;
    if (n == 0) return {};
    const uint64_t entry_bytes = layout.entry_bytes;
    const uint64_t position_bytes = layout.position_bytes;
    const uint64_t per_block = SQUASHFS_METADATA_SIZE / entry_bytes;
    // Rounds up, so a partly filled last block counts too: 600 entries of 16 bytes are 9600 bytes,
    // which gives 2 blocks of 8192 and, with 8-byte positions, a 16-byte index.
    uint64_t m = (n * entry_bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;

    // read_super has bounded n by the image's size; the index must lie in
    // the image too. Without it every lookup is refused.
    if (!slice_fits(image_size(img), img.sBlk.fragment_table_start, m * position_bytes)) {
        report_error("read_fragment_table: the fragment index of %llu entries at %llu runs past the "
                     "end of the image\n",
                     static_cast<unsigned long long>(m),
                     static_cast<unsigned long long>(img.sBlk.fragment_table_start));
        return {};
    }
    std::vector<unsigned char> index;
    try {
        table.assign(static_cast<size_t>(n), Entry{});
        // Flags start false, so an entry counts as unusable until its block has been decoded.
        loaded.assign(static_cast<size_t>(n), false);
        index.resize(static_cast<size_t>(m * position_bytes));
    } catch (const std::bad_alloc&) {
        return fatal::aborting("read_fragment_table: failed to allocate fragment table\n");
    }
    // A failed read is reported below; loading goes on and the entries it
    // would have filled stay unusable.
    if (!read_bytes(img, img.sBlk.fragment_table_start, static_cast<int>(m * position_bytes), index.data()))
        return {};

    const field position{0, static_cast<unsigned>(position_bytes * 8)};
    unsigned char block[SQUASHFS_METADATA_SIZE];
    for (uint64_t i = 0; i < m; i++) {
        uint64_t first = i * per_block;
        // The last block may be partial: with 600 entries at 512 to a block, block 1 starts at
        // entry 512 and wants 88. The subtraction cannot wrap, since i < m keeps first below n.
        uint64_t wanted = std::min<uint64_t>(per_block, n - first);
        int got = read_block(img, get_field(index.data() + position_bytes * i, position, img.swap), nullptr, block);
        // A block that gives no bytes is skipped and the later ones are still tried, as their
        // entries have fixed places in the table.
        if (got == 0) continue;
        // Keeps the decode loop inside table: where 88 entries of 16 bytes remain, a block above
        // 1408 bytes is dropped whole.
        if (static_cast<uint64_t>(got) > wanted * entry_bytes) {
            // More entries than the table has room for: the block does not
            // belong to this table.
            report_error("read_fragment_table: fragment table block %llu holds %d bytes, more than "
                         "the %llu entries that remain\n",
                         static_cast<unsigned long long>(i), got,
                         static_cast<unsigned long long>(wanted));
            continue;
        }
        // Division drops a cut-off last entry: 1400 bytes hold 87 whole 16-byte entries, and the
        // 88th keeps its false flag.
        uint64_t have = static_cast<uint64_t>(got) / entry_bytes;
        if (have < wanted)
            report_error("read_fragment_table: fragment table block %llu holds %d bytes, fewer than "
                         "its %llu entries need\n",
                         static_cast<unsigned long long>(i), got,
                         static_cast<unsigned long long>(wanted));
        for (uint64_t k = 0; k < have; k++) {
            layout.decode(block + k * entry_bytes, img.swap, table[static_cast<size_t>(first + k)]);
            loaded[static_cast<size_t>(first + k)] = true;
        }
    }
    return {};
}

template <class Entry>
int lookup_fragment(const image& img, const std::vector<Entry>& table, const std::vector<bool>& loaded,
                    uint32_t fragment, uint64_t* start, int* size) {
    // Must precede the loaded test, which indexes a vector of the same size as table.
    if (fragment >= table.size()) {
        report_error("read_fragment: fragment %u is outside the fragment table of %u entries\n",
                     fragment, img.sBlk.fragment_count);
        return 0;
    }
    if (!loaded[fragment]) {
        report_error("read_fragment: fragment %u could not be loaded\n", fragment);
        return 0;
    }
    const Entry& f = table[fragment];
    // The limit applies to the length taken out of the size word, while the caller receives the
    // word itself. On any refusal start and size stay unwritten.
    if (data_block_length(f.size) > img.sBlk.block_size) {
        report_error("read_fragment: fragment %u has a stored length of %u, more than the block "
                     "size %u\n",
                     fragment, data_block_length(f.size), img.sBlk.block_size);
        return 0;
    }
    *start = f.start_block;
    *size = static_cast<int>(f.size);
    return 1;
}

// The two entry layouts that have a fragment table.
template fatal load_fragment_table(image&, const fragment_layout<fragment_entry>&, std::vector<fragment_entry>&,
                                  std::vector<bool>&);
// The template bodies are visible here alone, so a further entry type needs its own instantiations
// to link.
template fatal load_fragment_table(image&, const fragment_layout<fragment_entry_2>&,
                                  std::vector<fragment_entry_2>&, std::vector<bool>&);
template int lookup_fragment(const image&, const std::vector<fragment_entry>&, const std::vector<bool>&, uint32_t,
                             uint64_t*, int*);
template int lookup_fragment(const image&, const std::vector<fragment_entry_2>&, const std::vector<bool>&,
                             uint32_t,
                             uint64_t*, int*);

}  // namespace depack
