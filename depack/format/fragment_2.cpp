// Version-2 fragment table: 8-byte entries, 1024 to a metadata block, and an
// index of 32-bit block positions. Loading it and looking entries up.
#include <algorithm>
#include <new>

#include "extract/progress.h"
#include "format/blocks.h"
#include "format/fields.h"
#include "format/image.h"
#include "format/super.h"
#include "format/tables.h"

std::vector<fragment_entry_2> fragment_table_2;
std::vector<bool> fragment_loaded_2;

namespace {
namespace entry {
constexpr field start_block{0, 32}, size{32, 32};
static_assert(fields_packed({start_block, size}, SQUASHFS_FRAGMENT_BYTES_2));
}  // namespace entry
}  // namespace

void read_fragment_table_2() {
    uint64_t n = sBlk.fragment_count;
    if (n == 0) return;
    uint64_t m = (n * SQUASHFS_FRAGMENT_BYTES_2 + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;

    // read_super has bounded n by the image's size; the index must lie in
    // the image too. Without it every lookup is refused.
    if (!slice_fits(image_size(), sBlk.fragment_table_start, m * 4)) {
        report_error("read_fragment_table: the fragment index of %llu entries at %llu runs past the "
                     "end of the image\n",
                     static_cast<unsigned long long>(m),
                     static_cast<unsigned long long>(sBlk.fragment_table_start));
        return;
    }
    std::vector<unsigned char> index;
    try {
        fragment_table_2.assign(n, fragment_entry_2{});
        fragment_loaded_2.assign(n, false);
        index.resize(m * 4);
    } catch (const std::bad_alloc&) {
        report_fatal("read_fragment_table: failed to allocate fragment table\n");
    }
    // A failed read is reported below; loading goes on and the entries it
    // would have filled stay unusable.
    if (!read_bytes(sBlk.fragment_table_start, static_cast<int>(m * 4), index.data())) return;

    unsigned char block[SQUASHFS_METADATA_SIZE];
    for (uint64_t i = 0; i < m; i++) {
        uint64_t first = i * SQUASHFS_FRAGMENTS_PER_BLOCK_2;
        uint64_t wanted = std::min<uint64_t>(SQUASHFS_FRAGMENTS_PER_BLOCK_2, n - first);
        int got = read_block(get_u32(index.data() + 4 * i, swap), nullptr, block);
        if (got == 0) continue;
        if (static_cast<uint64_t>(got) > wanted * SQUASHFS_FRAGMENT_BYTES_2) {
            // More entries than the table has room for: the block does not
            // belong to this table.
            report_error("read_fragment_table: fragment table block %llu holds %d bytes, more than "
                         "the %llu entries that remain\n",
                         static_cast<unsigned long long>(i), got,
                         static_cast<unsigned long long>(wanted));
            continue;
        }
        uint64_t have = got / SQUASHFS_FRAGMENT_BYTES_2;
        if (have < wanted)
            report_error("read_fragment_table: fragment table block %llu holds %d bytes, fewer than "
                         "its %llu entries need\n",
                         static_cast<unsigned long long>(i), got,
                         static_cast<unsigned long long>(wanted));
        for (uint64_t k = 0; k < have; k++) {
            const unsigned char* e = block + k * SQUASHFS_FRAGMENT_BYTES_2;
            fragment_entry_2& f = fragment_table_2[first + k];
            f.start_block = static_cast<uint32_t>(get_field(e, entry::start_block, swap));
            f.size = static_cast<uint32_t>(get_field(e, entry::size, swap));
            fragment_loaded_2[first + k] = true;
        }
    }
}

int read_fragment_2(uint32_t fragment, uint64_t* start, int* size) {
    if (fragment >= fragment_table_2.size()) {
        report_error("read_fragment: fragment %u is outside the fragment table of %u entries\n",
                     fragment, sBlk.fragment_count);
        return 0;
    }
    if (!fragment_loaded_2[fragment]) {
        report_error("read_fragment: fragment %u could not be loaded\n", fragment);
        return 0;
    }
    const fragment_entry_2& f = fragment_table_2[fragment];
    if (data_block_length(f.size) > sBlk.block_size) {
        report_error("read_fragment: fragment %u has a stored length of %u, more than the block "
                     "size %u\n",
                     fragment, data_block_length(f.size), sBlk.block_size);
        return 0;
    }
    *start = f.start_block;
    *size = static_cast<int>(f.size);
    return 1;
}
