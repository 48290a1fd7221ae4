// The uid/gid table, the same for every version.
#include <new>
#include <vector>

#include "depack/report/report.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

namespace depack {



// Reads uids and gids as one run of 32-bit words from uid_start, the gids straight after the uids,
// then decodes them into id_table in the image's byte order.
fatal read_uids_guids(image& img) {
    if (img.sBlk.major == 4) return read_id_table_4(img);
    // At most 255 + 255 entries: the counts are 8-bit.
    int count = img.sBlk.uid_count + img.sBlk.guid_count;
    std::vector<unsigned char> bytes;
    try {
        img.id_table.assign(static_cast<size_t>(count), 0);
        bytes.resize(static_cast<size_t>(count) * 4);
    } catch (const std::bad_alloc&) {
        return fatal::aborting("read_uids_guids: failed to allocate uid/gid table\n");
    }
    // Both pointers look into id_table, so resizing it later would leave them dangling; with 3
    // uids and 2 gids, guid_table points at id_table[3].
    img.uid_table = img.id_table.data();
    img.guid_table = img.uid_table + img.sBlk.uid_count;
    // An image with no entries succeeds without uid_start being looked at.
    if (count > 0 && !read_bytes(img, img.sBlk.uid_start, count * 4, bytes.data())) {
        return fatal::aborting("read_uids_guids: failed to read uid/gid table\n");
    }
    for (int k = 0; k < count; k++) img.id_table[static_cast<size_t>(k)] = get_u32(bytes.data() + 4 * k, img.swap);
    return {};
}

}  // namespace depack
