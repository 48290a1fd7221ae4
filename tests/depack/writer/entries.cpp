// Short builders for the common entries of an image description.
#include "testimg.h"

namespace testimg {

// Builds entry values directly in code, for callers that do not go through the text description.
// Each builder starts from a default entry and sets only what its kind needs, so the remaining
// fields keep the defaults of entry. Nothing is checked or registered here; the caller receives
// the entry by value.
entry make_dir(const std::string& path, uint32_t mode, uint32_t uid, uint32_t gid, uint32_t mtime) {
    entry e;
    e.path = path;
    e.type = entry_type::directory;
    e.mode = mode;
    e.uid = uid;
    e.gid = gid;
    e.mtime = mtime;
    return e;
}

entry make_file(const std::string& path, const std::string& bytes, uint32_t mode, uint32_t uid, uint32_t gid,
                uint32_t mtime) {
    entry e;
    e.path = path;
    e.type = entry_type::file;
    e.data.bytes = bytes;
    e.mode = mode;
    e.uid = uid;
    e.gid = gid;
    e.mtime = mtime;
    return e;
}

entry make_generated_file(const std::string& path, fill_kind fill, uint64_t size, uint64_t seed) {
    entry e;
    e.path = path;
    e.type = entry_type::file;
    e.data.fill = fill;
    e.data.size = size;
    e.data.seed = seed;
    return e;
}

// Takes size as the full length and at as the offset of bytes within it. The range check that
// read_entry makes is not repeated, so the caller must keep at + bytes.size() within size.
entry make_sparse_file(const std::string& path, uint64_t size, const std::string& bytes, uint64_t at) {
    entry e = make_generated_file(path, fill_kind::sparse, size);
    e.data.bytes = bytes;
    e.data.at = at;
    return e;
}

entry make_symlink(const std::string& path, const std::string& target) {
    entry e;
    e.path = path;
    e.type = entry_type::symlink;
    e.mode = 0777;
    e.target = target;
    return e;
}

entry make_hardlink(const std::string& path, const std::string& target) {
    entry e;
    e.path = path;
    e.type = entry_type::hardlink;
    e.target = target;
    return e;
}

// The type stays hardlink; only the flag marks the target as a directory.
entry make_dirlink(const std::string& path, const std::string& target) {
    entry e = make_hardlink(path, target);
    e.directory_link = true;
    return e;
}

// block chooses only the type; both kinds pack major and minor through device_number.
entry make_device(const std::string& path, bool block, uint32_t major, uint32_t minor) {
    entry e;
    e.path = path;
    e.type = block ? entry_type::block_device : entry_type::char_device;
    e.mode = 0600;
    e.rdev = device_number(major, minor);
    return e;
}

entry make_fifo(const std::string& path) {
    entry e;
    e.path = path;
    e.type = entry_type::fifo;
    return e;
}

entry make_socket(const std::string& path) {
    entry e;
    e.path = path;
    e.type = entry_type::socket;
    e.mode = 0755;
    return e;
}

}  // namespace testimg
