// Version-2 fragment table: 8-byte entries, 1024 to a metadata block, and an
// index of 32-bit block positions.
#include "depack/format/image.h"
#include "depack/format/fields.h"
#include "depack/format/fragment.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

namespace depack {


namespace {
namespace entry {
constexpr field start_block{0, 32}, size{32, 32};
static_assert(fields_packed({start_block, size}, SQUASHFS_FRAGMENT_BYTES_2));
}  // namespace entry

void decode(const unsigned char* e, int big_endian, fragment_entry_2& f) {
    f.start_block = static_cast<uint32_t>(get_field(e, entry::start_block, big_endian));
    f.size = static_cast<uint32_t>(get_field(e, entry::size, big_endian));
}

constexpr fragment_layout<fragment_entry_2> layout{SQUASHFS_FRAGMENT_BYTES_2, 4, decode};
}  // namespace

fatal read_fragment_table_2(image& img) {
    return load_fragment_table(img, layout, img.fragment_table_2, img.fragment_loaded_2);
}

int read_fragment_2(const image& img, uint32_t fragment, uint64_t* start, int* size) {
    return lookup_fragment(img, img.fragment_table_2, img.fragment_loaded_2, fragment, start, size);
}

}  // namespace depack
