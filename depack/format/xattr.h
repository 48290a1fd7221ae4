// 4.0 extended attributes: the xattr id table and the key/value area,
// loaded whole at the start of a run, and the attributes of one inode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "depack/format/blocks.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;

// The namespaces of a key's type.
constexpr unsigned SQUASHFS_XATTR_USER = 0;
constexpr unsigned SQUASHFS_XATTR_TRUSTED = 1;
constexpr unsigned SQUASHFS_XATTR_SECURITY = 2;

struct xattr_pair {
    unsigned type;      // SQUASHFS_XATTR_USER, _TRUSTED or _SECURITY
    std::string name;   // the whole name, prefix included ("user.comment")
    std::string value;  // out-of-line values already fetched
};

// The xattr id table and the key/value area of an image, as
// read_xattr_table loads them.
struct xattr_tables {
    bool loaded = false;
    uint64_t kv_start = 0;
    uint32_t id_count = 0;
    std::vector<unsigned char> ids;   // id_count entries
    std::vector<unsigned char> area;  // the key/value area's blocks, joined
    hash_table area_hash;             // block image position -> where it lies in `area`
};

// "user.", "trusted." or "security.".
const char* xattr_prefix(unsigned type);

// Loads the xattr id table and the key/value area of a 4.0 image that has
// them. A table that cannot be loaded is reported, and the image is then
// read as one without attributes. Fails when memory runs out
// ("read_xattr_table: failed to allocate the xattr id table\n",
// "read_xattr_table: out of memory in realloc\n"). Called by
// read_id_table_4.
fatal read_xattr_table(image& img);


// True when the image's xattr tables were loaded.
bool have_xattrs(const image& img);

// The attributes of xattr id `index` (an inode's xattr field) into pairs,
// in stored order. SQUASHFS_INVALID_XATTR, and every index of an image
// without attributes, give none. Returns 1, or 0 after a message when the
// id or its attributes lie outside their tables; an attribute of an unknown
// type is reported and skipped. Reads only memory: safe on any thread once
// loaded.
int read_xattrs(const image& img, uint32_t index, std::vector<xattr_pair>& pairs);

}  // namespace depack
