// Version-3 fragment table: 16-byte entries, 512 to a metadata block, and an
// index of 64-bit block positions.
#include "depack/format/image.h"
#include "depack/format/fields.h"
#include "depack/format/fragment.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

namespace depack {


namespace {
namespace entry {
constexpr field start_block{0, 64}, size{64, 32}, reserved{96, 32};
static_assert(fields_packed({start_block, size, reserved}, SQUASHFS_FRAGMENT_BYTES));
}  // namespace entry

void decode(const unsigned char* e, int big_endian, fragment_entry& f) {
    f.start_block = get_field(e, entry::start_block, big_endian);
    f.size = static_cast<uint32_t>(get_field(e, entry::size, big_endian));
    f.reserved = 0;
}

constexpr fragment_layout<fragment_entry> layout{SQUASHFS_FRAGMENT_BYTES, 8, decode};
}  // namespace

fatal read_fragment_table(image& img) {
    return load_fragment_table(img, layout, img.fragment_table, img.fragment_loaded);
}

int read_fragment(const image& img, uint32_t fragment, uint64_t* start, int* size) {
    return lookup_fragment(img, img.fragment_table, img.fragment_loaded, fragment, start, size);
}

}  // namespace depack
