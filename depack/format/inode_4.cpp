// 4.0 inodes: decoding the 14 inode types into inode_record.
#include "depack/report/report.h"
#include "depack/format/image.h"
#include "depack/format/fields.h"
#include "depack/format/inode.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

namespace depack {

namespace {

namespace base {
// type and mode take 16 bits each, unlike the packed pair of version 3, and uid and guid are
// 16-bit indexes into id_table_4.
constexpr field type{0, 16}, mode{16, 16}, uid{32, 16}, guid{48, 16}, mtime{64, 32}, inode_number{96, 32};
constexpr unsigned bytes = 16;
static_assert(fields_packed({type, mode, uid, guid, mtime, inode_number}, bytes));
}  // namespace base

#define BASE_4 base::type, base::mode, base::uid, base::guid, base::mtime, base::inode_number

namespace dir {
// file_size has only 16 bits, up to 65535; the extended form below has 32 bits for it and another
// field order.
constexpr field start_block{128, 32}, nlink{160, 32}, file_size{192, 16}, offset{208, 16}, parent_inode{224, 32};
constexpr unsigned bytes = 32;
static_assert(fields_packed({BASE_4, start_block, nlink, file_size, offset, parent_inode}, bytes));
}  // namespace dir

namespace ldir {
constexpr field nlink{128, 32}, file_size{160, 32}, start_block{192, 32}, parent_inode{224, 32},
    index_count{256, 16}, offset{272, 16}, xattr{288, 32};
constexpr unsigned bytes = 40;
static_assert(fields_packed({BASE_4, nlink, file_size, start_block, parent_inode, index_count, offset, xattr},
                            bytes));
}  // namespace ldir

namespace reg {
constexpr field start_block{128, 32}, fragment{160, 32}, offset{192, 32}, file_size{224, 32};
constexpr unsigned bytes = 32;
static_assert(fields_packed({BASE_4, start_block, fragment, offset, file_size}, bytes));
}  // namespace reg

namespace lreg {
// sparse is not decoded by read_inode_4 but must stay listed, since the packing check needs every
// bit of the 56 bytes accounted for.
constexpr field start_block{128, 64}, file_size{192, 64}, sparse{256, 64}, nlink{320, 32}, fragment{352, 32},
    offset{384, 32}, xattr{416, 32};
constexpr unsigned bytes = 56;
static_assert(fields_packed({BASE_4, start_block, file_size, sparse, nlink, fragment, offset, xattr}, bytes));
}  // namespace lreg

// Symbolic links: the target follows; the extended form has xattr after it.
namespace symlink {
// The 24 bytes stop where the target begins, so they are also the offset from which the xattr of
// the extended form is worked out.
constexpr field nlink{128, 32}, symlink_size{160, 32};
constexpr unsigned bytes = 24;
static_assert(fields_packed({BASE_4, nlink, symlink_size}, bytes));
}  // namespace symlink

namespace dev {
constexpr field nlink{128, 32}, rdev{160, 32};
constexpr unsigned bytes = 24;
static_assert(fields_packed({BASE_4, nlink, rdev}, bytes));
}  // namespace dev

namespace ldev {
constexpr field nlink{128, 32}, rdev{160, 32}, xattr{192, 32};
constexpr unsigned bytes = 28;
static_assert(fields_packed({BASE_4, nlink, rdev, xattr}, bytes));
}  // namespace ldev

namespace ipc {
constexpr field nlink{128, 32};
constexpr unsigned bytes = 20;
static_assert(fields_packed({BASE_4, nlink}, bytes));
}  // namespace ipc

namespace lipc {
// As long as dev, 24 bytes, but the last word is an xattr index where dev has rdev.
constexpr field nlink{128, 32}, xattr{160, 32};
constexpr unsigned bytes = 24;
static_assert(fields_packed({BASE_4, nlink, xattr}, bytes));
}  // namespace lipc

#undef BASE_4

// The kind each type code stands for in inode_record (the extended
// directory and file keep their own codes 8 and 9).
constexpr int record_type[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 4, 5, 6, 7};

// The one id table serves both indexes.
bool ids_4(inode_record& i, unsigned uid, unsigned guid, const inode_view& in) {
    const image& img = in.img;
    for (unsigned index : {uid, guid}) {
        if (index >= img.id_table_4.size()) {
            report_error("read_inode: inode at block %u offset %u has id index %u, but the id table has "
                         "%zu entries\n",
                         in.block, in.offset, index, img.id_table_4.size());
            return false;
        }
    }
    i.uid = img.id_table_4[uid];
    i.gid = img.id_table_4[guid];
    return true;
}

}  // namespace

inode_record* read_inode_4(const image& img, uint32_t block, uint32_t offset, inode_record& out) {
    inode_view in(img, block, offset);
    if (!in.found()) return nullptr;
    int code = inode_type(in, base::bytes, base::type, 14, "read_inode");
    if (code == 0) return nullptr;
    inode_record& i = out;
    if (!ids_4(i, static_cast<unsigned>(in.get(base::uid)), static_cast<unsigned>(in.get(base::guid)), in))
        return nullptr;
    int type = record_type[code];
    // Only the permission bits count: the kind comes from the type.
    i.mode = (static_cast<int>(in.get(base::mode)) & 07777) | lookup_type[type];
    i.time = static_cast<uint32_t>(in.get(base::mtime));
    i.type = type;
    i.inode_number = static_cast<int>(in.get(base::inode_number));
    i.numbered = true;
    i.xattr = SQUASHFS_INVALID_XATTR;
    i.nlink = 1;  // the basic file stores none

    switch (code) {
    case 1:
        if (!inode_dir(i, in, dir::bytes, dir::file_size, dir::offset, dir::start_block)) return nullptr;
        i.nlink = static_cast<uint32_t>(in.get(dir::nlink));
        break;
    case 8:
        if (!inode_dir(i, in, ldir::bytes, ldir::file_size, ldir::offset, ldir::start_block)) return nullptr;
        i.nlink = static_cast<uint32_t>(in.get(ldir::nlink));
        i.xattr = static_cast<uint32_t>(in.get(ldir::xattr));
        break;
    case 2:
        if (!inode_file(i, in, reg::bytes, reg::file_size, reg::fragment, reg::offset, reg::start_block))
            return nullptr;
        break;
    case 9:
        if (!inode_file(i, in, lreg::bytes, lreg::file_size, lreg::fragment, lreg::offset, lreg::start_block))
            return nullptr;
        i.xattr = static_cast<uint32_t>(in.get(lreg::xattr));
        i.nlink = static_cast<uint32_t>(in.get(lreg::nlink));
        break;
    case 3:
    case 10: {
        if (!in.fits(symlink::bytes)) return nullptr;
        uint64_t length = in.get(symlink::symlink_size);
        if (length > SQUASHFS_SYMLINK_MAX) {
            report_error("read_inode: symbolic link at block %u offset %u has a target of %llu bytes, more "
                         "than %d\n",
                         block, offset, static_cast<unsigned long long>(length), SQUASHFS_SYMLINK_MAX);
            return nullptr;
        }
        if (!inode_symlink(i, in, symlink::bytes, symlink::symlink_size)) return nullptr;
        i.nlink = static_cast<uint32_t>(in.get(symlink::nlink));
        if (code == 10) {
            unsigned after = symlink::bytes + static_cast<unsigned>(length);
            if (!in.fits(after + 4)) return nullptr;
            i.xattr = static_cast<uint32_t>(in.get(field{after * 8, 32}));
        }
        break;
    }
    case 4:
    case 5:
        if (!in.fits(dev::bytes)) return nullptr;
        i.data = static_cast<int64_t>(in.get(dev::rdev));
        i.nlink = static_cast<uint32_t>(in.get(dev::nlink));
        break;
    case 11:
    case 12:
        if (!in.fits(ldev::bytes)) return nullptr;
        i.data = static_cast<int64_t>(in.get(ldev::rdev));
        i.nlink = static_cast<uint32_t>(in.get(ldev::nlink));
        i.xattr = static_cast<uint32_t>(in.get(ldev::xattr));
        break;
    case 6:
    case 7:
        if (!in.fits(ipc::bytes)) return nullptr;
        i.nlink = static_cast<uint32_t>(in.get(ipc::nlink));
        i.data = 0;
        break;
    default:  // 13, 14: extended fifo, socket
        if (!in.fits(lipc::bytes)) return nullptr;
        i.nlink = static_cast<uint32_t>(in.get(lipc::nlink));
        i.data = 0;
        i.xattr = static_cast<uint32_t>(in.get(lipc::xattr));
        break;
    }
    return &i;
}

}  // namespace depack
