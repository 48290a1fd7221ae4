// The uid/gid table, the same for every version.
#include <new>
#include <vector>

#include "report/report.h"
#include "format/fields.h"
#include "format/image.h"
#include "format/super.h"
#include "format/tables.h"

namespace depack {

uint32_t* uid_table;
uint32_t* guid_table;

namespace {
std::vector<uint32_t> id_table;
}

fatal read_uids_guids() {
    if (sBlk.major == 4) return read_id_table_4();
    // At most 255 + 255 entries: the counts are 8-bit.
    int count = sBlk.uid_count + sBlk.guid_count;
    std::vector<unsigned char> bytes;
    try {
        id_table.assign(count, 0);
        bytes.resize(count * 4);
    } catch (const std::bad_alloc&) {
        return fatal::aborting("read_uids_guids: failed to allocate uid/gid table\n");
    }
    uid_table = id_table.data();
    guid_table = uid_table + sBlk.uid_count;
    if (count > 0 && !read_bytes(sBlk.uid_start, count * 4, bytes.data())) {
        return fatal::aborting("read_uids_guids: failed to read uid/gid table\n");
    }
    for (int k = 0; k < count; k++) id_table[k] = get_u32(bytes.data() + 4 * k, swap);
    return {};
}

void reset_uids_guids() {
    id_table.clear();
    uid_table = guid_table = nullptr;
}

}  // namespace depack
