// Loading a fragment table and looking its entries up, shared by every
// version that has one: the versions differ only in an entry's layout and in
// the width of the index's block positions.
#pragma once

#include <cstdint>
#include <vector>

#include "depack/report/fatal.h"

namespace depack {

struct image;

// What one version's fragment table looks like.
template <class Entry>
struct fragment_layout {
    unsigned entry_bytes;     // one entry in a metadata block
    unsigned position_bytes;  // one metadata block position in the index (4 or 8)
    // Decodes the entry whose first byte is at e, in byte order big_endian.
    void (*decode)(const unsigned char* e, int big_endian, Entry& entry);
};

// Loads img.sBlk.fragment_count entries into table, in index order, and marks
// in loaded those whose metadata block loaded. Reports an index that runs
// past the end of the image (the table then stays empty) and every block
// that failed to load or holds more or fewer bytes than its entries need.
// Fails only when the table cannot be allocated.
template <class Entry>
fatal load_fragment_table(image& img, const fragment_layout<Entry>& layout, std::vector<Entry>& table,
                         std::vector<bool>& loaded);

// The read_fragment slot over a loaded table.
template <class Entry>
int lookup_fragment(const image& img, const std::vector<Entry>& table, const std::vector<bool>& loaded,
                    uint32_t fragment, uint64_t* start, int* size);

}  // namespace depack
