// 4.0 extended attributes.
#include "depack/format/xattr.h"

#include <new>

#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/fields.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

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


// Loads the key/value area's metadata blocks from start up to end: 1, 0
// when a block fails, -1 when memory runs out.
int load_area(image& img, uint64_t start, uint64_t end) {
    size_t filled = 0;
    while (start < end) {
        try {
            img.xattrs.area.resize(filled + SQUASHFS_METADATA_SIZE);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        add_entry(img.xattrs.area_hash, static_cast<uint32_t>(start), static_cast<int>(filled));
        int n = read_block(img, start, &start, img.xattrs.area.data() + filled);
        if (n == 0) return 0;
        filled += static_cast<size_t>(n);
        if (filled > INT32_MAX - SQUASHFS_METADATA_SIZE) return 0;
    }
    img.xattrs.area.resize(filled);
    return 1;
}

// A reference into the area (block position << 16 | offset) as a position
// in `area`, when its block was loaded.
bool locate(const image& img, uint64_t ref, uint64_t* at) {
    int n = lookup_entry(img.xattrs.area_hash, static_cast<uint32_t>(img.xattrs.kv_start + (ref >> 16)));
    if (n == -1) return false;
    *at = static_cast<uint64_t>(n) + (ref & 0xFFFF);
    return true;
}

// Reads `length` bytes of the area at *at into out, advancing *at.
bool take(const image& img, uint64_t* at, uint64_t length, std::string* out) {
    if (!slice_fits(img.xattrs.area.size(), *at, length)) return false;
    if (out) out->assign(reinterpret_cast<const char*>(img.xattrs.area.data() + *at), static_cast<size_t>(length));
    *at += length;
    return true;
}

bool take_u16(const image& img, uint64_t* at, unsigned* value) {
    if (!slice_fits(img.xattrs.area.size(), *at, 2)) return false;
    *value = get_u16(img.xattrs.area.data() + *at, img.swap);
    *at += 2;
    return true;
}

bool take_u32(const image& img, uint64_t* at, uint64_t* value) {
    if (!slice_fits(img.xattrs.area.size(), *at, 4)) return false;
    *value = get_u32(img.xattrs.area.data() + *at, img.swap);
    *at += 4;
    return true;
}

// A value: its size, then its bytes.
bool take_value(const image& img, uint64_t* at, std::string* value) {
    uint64_t size;
    return take_u32(img, at, &size) && take(img, at, size, value);
}

}  // namespace

const char* xattr_prefix(unsigned type) {
    return type == SQUASHFS_XATTR_USER ? "user." : type == SQUASHFS_XATTR_TRUSTED ? "trusted." : "security.";
}

bool have_xattrs(const image& img) { return img.xattrs.loaded; }

fatal read_xattr_table(image& img) {
    img.xattrs = xattr_tables{};
    uint64_t start = img.sBlk_4.xattr_id_table_start;
    if (img.sBlk.major != 4 || start == SQUASHFS_INVALID_BLK) return {};
    unsigned char head[header::bytes];
    if (!read_bytes(img, start, header::bytes, head)) {
        report_error("read_xattr_table: failed to read the xattr id table, extracting without xattrs\n");
        return {};
    }
    img.xattrs.kv_start = get_field(head, header::kv_start, img.swap);
    img.xattrs.id_count = static_cast<uint32_t>(get_field(head, header::id_count, img.swap));
    // The area ends where the id entries' first block begins.
    uint64_t end = start;
    unsigned char first[8];
    if (img.xattrs.id_count > 0 && read_bytes(img, start + header::bytes, 8, first)) end = get_u64(first, img.swap);
    int ok = load_indexed_table(img, "read_xattr_table", start + header::bytes, img.xattrs.id_count, id::bytes,
                                img.xattrs.ids);
    if (ok < 0) return fatal::aborting("read_xattr_table: failed to allocate the xattr id table\n");
    if (ok > 0) ok = img.xattrs.kv_start > end ? 0 : load_area(img, img.xattrs.kv_start, end);
    if (ok < 0) return fatal::aborting("read_xattr_table: out of memory in realloc\n");
    if (ok == 0) {
        report_error("read_xattr_table: failed to read the xattr tables, extracting without xattrs\n");
        img.xattrs = xattr_tables{};
        return {};
    }
    img.xattrs.loaded = true;
    return {};
}

int read_xattrs(const image& img, uint32_t index, std::vector<xattr_pair>& pairs) {
    pairs.clear();
    if (!img.xattrs.loaded || index == SQUASHFS_INVALID_XATTR) return 1;
    if (index >= img.xattrs.id_count) {
        report_error("read_xattrs: xattr id %u is outside the xattr id table of %u entries\n", index,
                     img.xattrs.id_count);
        return 0;
    }
    const unsigned char* e = img.xattrs.ids.data() + static_cast<size_t>(index) * id::bytes;
    uint64_t count = get_field(e, id::count, img.swap);
    uint64_t at;
    auto damaged = [&]() {
        report_error("read_xattrs: the attributes of xattr id %u run past the end of the xattr table\n", index);
        pairs.clear();
        return 0;
    };
    if (!locate(img, get_field(e, id::ref, img.swap), &at)) return damaged();
    for (uint64_t k = 0; k < count; k++) {
        unsigned type, name_size;
        std::string name, value;
        if (!take_u16(img, &at, &type) || !take_u16(img, &at, &name_size) || !take(img, &at, name_size, &name))
            return damaged();
        if (type & OUT_OF_LINE) {
            // In line: the 8-byte reference to the value stored earlier.
            uint64_t size, where;
            std::string ref;
            if (!take_u32(img, &at, &size) || size != 8 || !take(img, &at, 8, &ref)) return damaged();
            if (!locate(img, get_u64(reinterpret_cast<const unsigned char*>(ref.data()), img.swap), &where) ||
                !take_value(img, &where, &value))
                return damaged();
        } else if (!take_value(img, &at, &value)) {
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
