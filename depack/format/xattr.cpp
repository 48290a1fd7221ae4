// 4.0 extended attributes.
#include "format/xattr.h"

#include <new>

#include "report/report.h"
#include "format/blocks.h"
#include "format/fields.h"
#include "format/image.h"
#include "format/inode.h"
#include "format/super.h"
#include "format/tables.h"

namespace depack {

namespace {

// The header at xattr_id_table_start, followed by the id entries' index.
namespace header {
constexpr field kv_start{0, 64}, id_count{64, 32}, unused{96, 32};
constexpr unsigned bytes = 16;
static_assert(fields_packed({kv_start, id_count, unused}, bytes));
}  // namespace header

// One id entry: where an inode's pairs begin, how many, and their in-line bytes.
namespace id {
constexpr field ref{0, 64}, count{64, 32}, size{96, 32};
constexpr unsigned bytes = 16;
static_assert(fields_packed({ref, count, size}, bytes));
}  // namespace id

constexpr unsigned OUT_OF_LINE = 0x100;

// Loaded once on the main thread; read-only afterwards.
bool loaded = false;
uint64_t kv_start = 0;
uint32_t id_count = 0;
std::vector<unsigned char> ids;   // id_count entries
std::vector<unsigned char> area;  // the key/value area's blocks, joined
hash_table area_hash;             // block image position -> where it lies in `area`

}  // namespace

void reset_xattr_table() {
    loaded = false;
    ids.clear();
    area.clear();
    area_hash.clear();
}

namespace {

// Loads the key/value area's metadata blocks from start up to end: 1, 0
// when a block fails, -1 when memory runs out.
int load_area(uint64_t start, uint64_t end) {
    size_t filled = 0;
    while (start < end) {
        try {
            area.resize(filled + SQUASHFS_METADATA_SIZE);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        add_entry(area_hash, static_cast<uint32_t>(start), static_cast<int>(filled));
        int n = read_block(start, &start, area.data() + filled);
        if (n == 0) return 0;
        filled += n;
        if (filled > INT32_MAX - SQUASHFS_METADATA_SIZE) return 0;
    }
    area.resize(filled);
    return 1;
}

// A reference into the area (block position << 16 | offset) as a position
// in `area`, when its block was loaded.
bool locate(uint64_t ref, uint64_t* at) {
    int n = lookup_entry(area_hash, static_cast<uint32_t>(kv_start + (ref >> 16)));
    if (n == -1) return false;
    *at = static_cast<uint64_t>(n) + (ref & 0xFFFF);
    return true;
}

// Reads `length` bytes of the area at *at into out, advancing *at.
bool take(uint64_t* at, uint64_t length, std::string* out) {
    if (!slice_fits(area.size(), *at, length)) return false;
    if (out) out->assign(reinterpret_cast<const char*>(area.data() + *at), length);
    *at += length;
    return true;
}

bool take_u16(uint64_t* at, unsigned* value) {
    if (!slice_fits(area.size(), *at, 2)) return false;
    *value = get_u16(area.data() + *at, swap);
    *at += 2;
    return true;
}

bool take_u32(uint64_t* at, uint64_t* value) {
    if (!slice_fits(area.size(), *at, 4)) return false;
    *value = get_u32(area.data() + *at, swap);
    *at += 4;
    return true;
}

// A value: its size, then its bytes.
bool take_value(uint64_t* at, std::string* value) {
    uint64_t size;
    return take_u32(at, &size) && take(at, size, value);
}

}  // namespace

const char* xattr_prefix(unsigned type) {
    return type == SQUASHFS_XATTR_USER ? "user." : type == SQUASHFS_XATTR_TRUSTED ? "trusted." : "security.";
}

bool have_xattrs() { return loaded; }

fatal read_xattr_table() {
    reset_xattr_table();
    uint64_t start = sBlk_4.xattr_id_table_start;
    if (sBlk.major != 4 || start == SQUASHFS_INVALID_BLK) return {};
    unsigned char head[header::bytes];
    if (!read_bytes(start, header::bytes, head)) {
        report_error("read_xattr_table: failed to read the xattr id table, extracting without xattrs\n");
        return {};
    }
    kv_start = get_field(head, header::kv_start, swap);
    id_count = static_cast<uint32_t>(get_field(head, header::id_count, swap));
    // The area ends where the id entries' first block begins.
    uint64_t end = start;
    unsigned char first[8];
    if (id_count > 0 && read_bytes(start + header::bytes, 8, first)) end = get_u64(first, swap);
    int ok = load_indexed_table("read_xattr_table", start + header::bytes, id_count, id::bytes, ids);
    if (ok < 0) return fatal::aborting("read_xattr_table: failed to allocate the xattr id table\n");
    if (ok > 0) ok = kv_start > end ? 0 : load_area(kv_start, end);
    if (ok < 0) return fatal::aborting("read_xattr_table: out of memory in realloc\n");
    if (ok == 0) {
        report_error("read_xattr_table: failed to read the xattr tables, extracting without xattrs\n");
        reset_xattr_table();
        return {};
    }
    loaded = true;
    return {};
}

int read_xattrs(uint32_t index, std::vector<xattr_pair>& pairs) {
    pairs.clear();
    if (!loaded || index == SQUASHFS_INVALID_XATTR) return 1;
    if (index >= id_count) {
        report_error("read_xattrs: xattr id %u is outside the xattr id table of %u entries\n", index, id_count);
        return 0;
    }
    const unsigned char* e = ids.data() + static_cast<size_t>(index) * id::bytes;
    uint64_t count = get_field(e, id::count, swap);
    uint64_t at;
    auto damaged = [&]() {
        report_error("read_xattrs: the attributes of xattr id %u run past the end of the xattr table\n", index);
        pairs.clear();
        return 0;
    };
    if (!locate(get_field(e, id::ref, swap), &at)) return damaged();
    for (uint64_t k = 0; k < count; k++) {
        unsigned type, name_size;
        std::string name, value;
        if (!take_u16(&at, &type) || !take_u16(&at, &name_size) || !take(&at, name_size, &name)) return damaged();
        if (type & OUT_OF_LINE) {
            // In line: the 8-byte reference to the value stored earlier.
            uint64_t size, where;
            std::string ref;
            if (!take_u32(&at, &size) || size != 8 || !take(&at, 8, &ref)) return damaged();
            if (!locate(get_u64(reinterpret_cast<const unsigned char*>(ref.data()), swap), &where) ||
                !take_value(&where, &value))
                return damaged();
        } else if (!take_value(&at, &value)) {
            return damaged();
        }
        unsigned kind = type & ~OUT_OF_LINE;
        if (kind > SQUASHFS_XATTR_SECURITY) {
            report_error("read_xattrs: attribute %s of xattr id %u has the unknown type %u, skipping it\n",
                         name.c_str(), index, type);
            continue;
        }
        try {
            pairs.push_back({kind, xattr_prefix(kind) + name, value});
        } catch (const std::bad_alloc&) {
            report_error("read_xattrs: out of memory\n");
            pairs.clear();
            return 0;
        }
    }
    return 1;
}

}  // namespace depack
