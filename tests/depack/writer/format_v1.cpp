// Version 1 inodes. The 4-bit type field also carries the uid index above
// 15: for the five stored kinds t = (uid index / 16) * 5 + type code, and a
// fifo or socket has t = 0 with its kind and the uid index's high bits in an
// extra byte. Block size lists are 16-bit words (bit 15: stored uncompressed).
#include "formats.h"

#include <stdexcept>

namespace testimg {

namespace {

uint64_t stored_type(const inode_info& in) {
    if (in.uid_index > 47) throw std::runtime_error("version 1 allows 48 uids for this inode");
    return (in.uid_index / 16) * 5 + in.type;
}
uint64_t uid_low(const inode_info& in) { return in.uid_index & 15; }
uint64_t ipc_type(const inode_info& in) {
    if (in.uid_index > 255) throw std::runtime_error("version 1 allows 256 uids");
    return 0;
}
uint64_t ipc_kind(const inode_info& in) { return in.type == type_socket ? 7 : 6; }
uint64_t uid_high(const inode_info& in) { return in.uid_index >> 4; }

}  // namespace

#define BASE1 {"type", 0, 4, stored_type}, {"mode", 4, 12, from::mode}, {"uid", 16, 4, uid_low}, \
              {"guid", 20, 4, from::guid}

static const inode_layout ipc1("ipc_inode_1", 4, {{"type", 0, 4, ipc_type}, {"mode", 4, 12, from::mode},
    {"uid", 16, 4, uid_low}, {"guid", 20, 4, from::guid}, {"ipc_type", 24, 4, ipc_kind},
    {"uid_high", 28, 4, uid_high}});
static const inode_layout dir1("dir_inode_1", 14, {BASE1,
    {"file_size", 24, 19, from::listing_size}, {"offset", 43, 13, from::listing_offset},
    {"mtime", 56, 32, from::mtime}, {"start_block", 88, 24, from::listing_block}});
static const inode_layout reg1("reg_inode_1", 15, {BASE1,
    {"mtime", 24, 32, from::mtime}, {"start_block", 56, 32, from::start_block},
    {"file_size", 88, 32, from::file_size}}, inode_tail::words16);
static const inode_layout symlink1("symlink_inode_1", 5, {BASE1, {"symlink_size", 24, 16, from::target_size}},
                                   inode_tail::target);
static const inode_layout dev1("dev_inode_1", 5, {BASE1, {"rdev", 24, 16, from::rdev}});

std::vector<const structure*> structures_v1() { return {&ipc1.s, &dir1.s, &reg1.s, &symlink1.s, &dev1.s}; }

const inode_version& inodes_v1() {
    static const inode_version v = {
        "1", {nullptr, &dir1, &reg1, &symlink1, &dev1, &dev1, &ipc1, &ipc1}, nullptr, nullptr, nullptr};
    return v;
}

}  // namespace testimg
