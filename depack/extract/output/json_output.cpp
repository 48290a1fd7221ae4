#include "depack/extract/output/json_output.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "depack/extract/output/archive_path.h"
#include "depack/format/blocks.h"
#include "depack/format/compressor.h"
#include "depack/format/dir.h"
#include "depack/format/framing.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/squashfs.h"
#include "depack/format/super.h"
#include "depack/format/variants.h"
#include "depack/format/xattr.h"
#include "depack/report/report.h"

namespace depack {

using nlohmann::json;

namespace {

// Sets obj[key] to `text`; text that is not valid UTF-8 is stored with
// U+FFFD for each invalid byte, and its exact bytes go to key + "_bytes".
void put_text(json& obj, const char* key, const std::string& text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    json value = text;
    if (!ascii) {
        try {
            (void)value.dump();
        } catch (const json::type_error&) {
            obj[key] = json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
            std::vector<unsigned> bytes;
            for (char c : text) bytes.push_back(static_cast<unsigned char>(c));
            obj[std::string(key) + "_bytes"] = std::move(bytes);
            return;
        }
    }
    obj[key] = std::move(value);
}

const char* type_name(int type) {
    switch (type) {
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE:
        return "directory";
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE:
        return "file";
    case SQUASHFS_SYMLINK_TYPE:
        return "symlink";
    case SQUASHFS_BLKDEV_TYPE:
        return "block_device";
    case SQUASHFS_CHRDEV_TYPE:
        return "char_device";
    case SQUASHFS_FIFO_TYPE:
        return "fifo";
    default:
        return "socket";
    }
}

// The fields every entry has, from its inode.
json entry_fields(const json_output& o, const char* path, const inode_record& inode, uint32_t block,
                  uint32_t offset) {
    json e = json::object();
    put_text(e, "path", archive_path(path));
    e["type"] = type_name(inode.type);
    e["mode"] = inode.mode & 07777;
    e["uid"] = inode.uid;
    e["gid"] = inode.gid;
    e["mtime"] = inode.time;
    e["size"] = inode.type == SQUASHFS_FIFO_TYPE || inode.type == SQUASHFS_SOCKET_TYPE ||
                        inode.type == SQUASHFS_BLKDEV_TYPE || inode.type == SQUASHFS_CHRDEV_TYPE
                    ? 0
                    : inode.data;
    e["nlink"] = inode.nlink > 0 ? json(inode.nlink) : json(nullptr);
    e["inode_number"] = inode.numbered ? json(inode.inode_number) : json(nullptr);
    e["inode"] = {{"block", block}, {"offset", offset}};
    if (!o.options.no_xattrs) {
        std::vector<xattr_pair> pairs;
        json list = json::array();
        if (read_xattrs(o.source, inode.xattr, pairs)) {
            for (const xattr_pair& p : pairs) {
                json x = json::object();
                put_text(x, "name", p.name);
                put_text(x, "value", p.value);
                list.push_back(std::move(x));
            }
        }
        e["xattrs"] = std::move(list);
    }
    return e;
}

// A regular file's blocks and fragment; false after the message when its
// block list or fragment entry cannot be read.
bool file_fields(const image& img, json& e, const inode_record& inode) {
    int count = inode.blocks > 0 ? inode.blocks : 0;
    std::vector<uint32_t> words(static_cast<size_t>(count));
    if (count > 0 && !img.s_ops.read_block_list(img, words.data(), inode.block_list, count)) return false;
    json blocks = json::array();
    uint64_t position = static_cast<uint64_t>(inode.start);
    for (uint32_t word : words) {
        if (word == 0) {
            blocks.push_back({{"hole", true}});
            continue;
        }
        uint32_t length = data_block_length(word);
        blocks.push_back({{"position", position}, {"stored_size", length},
                          {"uncompressed", !data_block_compressed(word)}});
        position += length;
    }
    e["blocks"] = std::move(blocks);
    if (inode.fragment_bytes > 0)
        e["fragment"] = {{"index", inode.fragment}, {"offset", inode.offset}, {"size", inode.fragment_bytes}};
    else
        e["fragment"] = nullptr;
    return true;
}

json table(uint64_t position) { return position == SQUASHFS_INVALID_BLK ? json(nullptr) : json(position); }

}  // namespace

std::string json_image_line(const image& img) {
    const superblock& s = img.sBlk;
    json j = json::object();
    j["version"] = std::to_string(s.major) + "." + std::to_string(s.minor);
    j["byte_order"] = img.swap ? "big" : "little";
    json variants = json::array();
    image_variants found = current_variants(img);
    std::string lines = variant_lines(found);
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        variants.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    j["variants"] = std::move(variants);
    // Before 4.0 the superblock names no compressor: the blocks are zlib
    // streams unless they were found to be LZMA ones.
    bool lzma_blocks = s.major < 4 && found.framing_seen && found.kind != framing::zlib;
    j["compressor"] = lzma_blocks ? "lzma" : img.block_decompressor->name;
    j["block_size"] = s.block_size;
    j["block_log"] = s.block_log;
    j["inodes"] = s.inode_count;
    j["fragments"] = s.major > 1 ? json(s.fragment_count) : json(nullptr);
    unsigned flags = s.major == 4 ? img.sBlk_4.flags : s.flags;
    j["flags"] = flags;
    json names = json::array();
    const std::pair<unsigned, const char*> known[] = {
        {SQUASHFS_NOI, "uncompressed_inodes"},   {SQUASHFS_NOD, "uncompressed_data"},
        {SQUASHFS_CHECK, "check_data"},          {SQUASHFS_NOF, "uncompressed_fragments"},
        {SQUASHFS_NO_FRAG, "no_fragments"},      {SQUASHFS_ALWAYS_FRAG, "always_use_fragments"},
        {SQUASHFS_DUPLICATE, "duplicates_removed"}, {SQUASHFS_EXPORT, "exportable"},
        {SQUASHFS_NOX, "uncompressed_xattrs"}};
    for (const auto& [mask, name] : known)
        if ((flags & mask) != 0 && (mask != SQUASHFS_NOX || s.major == 4)) names.push_back(name);
    j["flag_names"] = std::move(names);
    j["mkfs_time"] = s.mkfs_time;
    j["bytes_used"] = s.bytes_used;
    j["offset"] = img.image_offset;
    j["root_inode"] = {{"block", s.root_inode >> 16}, {"offset", s.root_inode & 0xFFFF}};
    json tables = json::object();
    tables["inode_table"] = s.inode_table_start;
    tables["directory_table"] = s.directory_table_start;
    if (s.major == 4) {
        const superblock_4& s4 = img.sBlk_4;
        j["ids"] = s4.id_count;
        tables["fragment_table"] = table(s4.fragment_table_start);
        tables["export_table"] = table(s4.export_table_start);
        tables["id_table"] = s4.id_table_start;
        tables["xattr_id_table"] = table(s4.xattr_id_table_start);
    } else {
        j["uids"] = s.uid_count;
        j["gids"] = s.guid_count;
        if (s.major > 1) tables["fragment_table"] = s.fragment_table_start;
        if (s.major == 3) tables["lookup_table"] = table(s.lookup_table_start);
        tables["uid_table"] = s.uid_start;
        tables["guid_table"] = s.guid_start;
    }
    j["tables"] = std::move(tables);
    return j.dump();
}

json_output::json_output(const image& img, const run_options& opts, run_stats& counters, FILE* to)
    : source(img), options(opts), stats(counters), out(to) {}

bool json_output::begin(const char*, const dir_listing&) { return true; }

void json_output::locate(const inode_record& inode, uint32_t block, uint32_t offset) {
    located = &inode;
    located_block = block;
    located_offset = offset;
}

bool json_output::enter_directory(const char* path, const char*, const dir_listing&) {
    if (located != nullptr) {
        json e = entry_fields(*this, path, *located, located_block, located_offset);
        fprintf(out, "%s\n", e.dump().c_str());
    }
    located = nullptr;
    return true;
}

void json_output::before_entry(const char*) {}

fatal json_output::add_entry(const char* path, const char*, inode_record& inode) {
    try {
        json e = entry_fields(*this, path, inode, located_block, located_offset);
        located = nullptr;
        if (inode.type == SQUASHFS_FILE_TYPE || inode.type == SQUASHFS_LREG_TYPE) {
            if (!file_fields(source, e, inode)) {
                stats.failed_count++;
                return {};
            }
            stats.file_count++;
        } else if (inode.type == SQUASHFS_SYMLINK_TYPE) {
            put_text(e, "target", inode.symlink);
            stats.sym_count++;
        } else if (inode.type == SQUASHFS_BLKDEV_TYPE || inode.type == SQUASHFS_CHRDEV_TYPE) {
            e["major"] = device_major(inode.data);
            e["minor"] = device_minor(inode.data);
            stats.dev_count++;
        } else if (inode.type == SQUASHFS_FIFO_TYPE) {
            stats.fifo_count++;
        }
        fprintf(out, "%s\n", e.dump().c_str());
    } catch (const std::bad_alloc&) {
        return fatal::aborting("json: out of memory\n");
    }
    return {};
}

void json_output::leave_directory(const char*, const dir_listing&) {}

// Lines are written on the walk's thread, so messages already come in
// order once the lines before them are out.
void json_output::settle() {
    int saved = errno;
    fflush(out);
    errno = saved;
}

fatal json_output::finish() {
    if (fflush(out) != 0 || ferror(out))
        return fatal::aborting_format("failed to write the listing, because %s\n", strerror(errno));
    return {};
}

}  // namespace depack
