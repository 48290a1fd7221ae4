// Reads the round-trip target's input bytes as an image description (the
// layout is in the header). Every choice is made among values the writer
// takes for the chosen version, so that almost every input is an image.
// Each byte is taken in a statement of its own: the order in which the
// operands of one expression are evaluated is the compiler's choice.
#include "fuzz_depack_roundtrip_input.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <vector>

#include "blocks.h"
#include "testimg.h"

namespace roundtrip {

namespace {

// Bytes taken in order; past the end every byte is 0.
class byte_source {
public:
    byte_source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
    uint32_t u24() { return u16() | u8() << 16; }
    uint32_t u32() { return u16() | u16() << 16; }
    std::string bytes(size_t n) {
        std::string s;
        while (n-- > 0) s += static_cast<char>(u8());
        return s;
    }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A word in double quotes, every byte but letters, digits and / . _ -
// escaped.
std::string quoted(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string q = "\"";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '_' || c == '-')
            q += static_cast<char>(c);
        else
            q += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    return q + "\"";
}

std::string hex_of(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += std::string(1, hex[c >> 4]) + hex[c & 15];
    return h;
}

struct version_choice {
    const char* name;
    int major;
    unsigned min_log, max_log;  // block sizes
};

// Block sizes the reader takes (from 4096) and the writer makes for the
// version, up to 64 KiB to keep the images small.
const version_choice versions[] = {
    {"1.0", 1, 12, 15}, {"2.0", 2, 12, 16}, {"2.1", 2, 12, 16}, {"2.76", 2, 12, 16},
    {"3.0", 3, 12, 16}, {"3.1", 3, 12, 16}, {"3.76", 3, 12, 16}, {"4.0", 4, 12, 16},
};

const uint32_t ids[] = {0, 1, 7, 100, 1000, 4000, 65534, 2147483647};

// The options word's bits, in order.
const char* const option_names[] = {
    "no_fragments", "always_use_fragments", "no_sparse", "uncompressed_inodes", "uncompressed_data",
    "uncompressed_fragments", "check_data", "extended", "exportable", "keep_order", "duplicates_removed",
    "compressor_options", "bcj", "uncompressed_xattrs", "no_end_marker",
};

struct entry_made {
    std::string path;
    bool directory = false;
    bool linkable = false;  // a hard link may name it (not a directory, link or socket)
    std::set<std::string> names;  // directories: the names in it
};

// A name unique in `parent`: no '/' or NUL, never "." or "..".
std::string child_name(std::string raw, entry_made& parent) {
    for (char& c : raw)
        if (c == '/' || c == '\0') c = '_';
    if (raw == "." || raw == "..") raw += '_';
    std::string name = raw;
    for (int n = 1; parent.names.count(name); n++) name = raw + "~" + std::to_string(n);
    parent.names.insert(name);
    return name;
}

// 4.0 attributes: user ones only on files and directories, where the
// system allows them.
std::string xattrs(byte_source& in, bool user_allowed) {
    static const char* const spaces[] = {"user.", "trusted.", "security."};
    std::string out;
    std::set<std::string> seen;
    for (uint32_t count = in.u8() % 3; count > 0; count--) {
        uint32_t space = in.u8() % 3;
        if (space == 0 && !user_allowed) space = 1;
        std::string name;
        for (uint32_t n = in.u8() % 6 + 1; n > 0; n--) name += static_cast<char>('a' + in.u8() % 26);
        std::string value = in.bytes(in.u8() % 24);
        std::string full = spaces[space] + name;
        if (!seen.insert(full).second) continue;
        out += " xattr." + full + "=" + quoted(value);
    }
    return out;
}

}  // namespace

described describe_input(const uint8_t* data, size_t size) {
    byte_source in(data, size);
    described d;
    const version_choice& v = versions[in.u8() % 8];
    const bool v4 = v.major == 4;
    std::string& t = d.text;
    t += std::string("version ") + v.name + "\n";
    const uint32_t orders = in.u8();
    t += std::string("order ") + (orders & 1 ? "big" : "little") + "\n";
    if (orders & 6) t += std::string("length_words ") + ((orders & 6) == 2 ? "little" : "big") + "\n";
    if (orders & 8) t += "pad_to 4096\n";

    std::vector<testimg::compressor> kinds;
    if (v4) {
        for (auto c : {testimg::compressor::gzip, testimg::compressor::lzma, testimg::compressor::lzo,
                       testimg::compressor::xz, testimg::compressor::lz4, testimg::compressor::zstd,
                       testimg::compressor::lzma_raw, testimg::compressor::lzma_5byte})
            if (testimg::compressor_built(c)) kinds.push_back(c);
    } else {
        kinds = {testimg::compressor::gzip, testimg::compressor::lzma, testimg::compressor::lzma_raw,
                 testimg::compressor::lzma_5byte, testimg::compressor::mixed};
    }
    static const char* const compressor_words[] = {"", "gzip", "lzma", "lzo", "xz", "lz4", "zstd", "mixed",
                                                   "lzma-raw", "lzma-5byte"};
    const testimg::compressor comp = kinds[in.u8() % kinds.size()];
    t += std::string("compression ") + compressor_words[static_cast<int>(comp)] + "\n";
    const unsigned log = v.min_log + in.u8() % (v.max_log - v.min_log + 1);
    const uint32_t block_size = 1u << log;
    t += "block_size " + std::to_string(block_size) + "\n";

    const uint32_t options = in.u16();
    static const uint32_t metadata_sizes[] = {8192, 8192, 8192, 300, 1000, 4096};
    const uint32_t metadata_size = metadata_sizes[in.u8() % 6];
    std::string words;
    for (unsigned bit = 0; bit < std::size(option_names); bit++) {
        if (!(options >> bit & 1)) continue;
        const std::string o = option_names[bit];
        if (v4 && o == "check_data") continue;  // 4.0 has none
        // A stream without its end marker ends where its block's contents
        // do only when the reader knows that length: for metadata blocks,
        // when every block but the last is full (8192 bytes).
        if (o == "no_end_marker" && metadata_size != 8192) continue;
        words += " " + o;
    }
    if (!words.empty()) t += "option" + words + "\n";
    t += "metadata_block_size " + std::to_string(metadata_size) + "\n";
    static const uint32_t runs[] = {256, 256, 1, 2, 3, 17};
    t += "run_entries " + std::to_string(runs[in.u8() % 6]) + "\n";
    d.processors = static_cast<int>(in.u8() % 4 + 1);
    // lzma-5byte's properties: lc + lp at most 4.
    uint32_t p = in.u8() % 225;
    if (p % 9 + p / 9 % 5 > 4) p = 0x5d;
    t += "lzma_properties " + std::to_string(p) + "\n";
    const uint32_t mkfs_time = in.u32();
    t += "mkfs_time " + std::to_string(mkfs_time) + "\n";
    t += "gap " + std::to_string(in.u8() * 16) + "\n";
    // The magic numbers of firmware images, for each byte order.
    static const char* const magics[2][3] = {{"shsq", "zlqs", "hsqt"}, {"qshs", "sqlz", "tqsh"}};
    const uint32_t magic = in.u8();
    if (magic >= 0xF0) t += std::string("magic ") + magics[orders & 1][magic % 3] + "\n";

    std::vector<entry_made> made;
    made.push_back({"/", true, false, {}});
    std::vector<size_t> dirs = {0};
    auto attributes = [&](uint32_t kind_byte) {
        char mode[16];
        snprintf(mode, sizeof mode, "0%o", in.u16() & 07777);
        std::string a = std::string(" mode=") + mode;
        const uint32_t uid = ids[in.u8() % 8];
        const uint32_t gid = ids[in.u8() % 8];
        a += " uid=" + std::to_string(uid) + " gid=" + std::to_string(gid);
        a += " mtime=" + std::to_string(in.u32());
        if (kind_byte & 0x10) a += " extended=1";
        return a;
    };
    const std::string root = "dir /" + attributes(in.u8());
    t += root + (v4 ? xattrs(in, true) : "") + "\n";

    uint64_t data_left = 1 << 20;  // bytes of file contents in one image
    for (int count = 0; count < 48 && !in.done(); count++) {
        const uint32_t kind_byte = in.u8();
        entry_made& parent = made[dirs[in.u8() % dirs.size()]];
        const std::string name = child_name(in.bytes(in.u8() % 12 + 1), parent);
        entry_made e;
        e.path = (parent.path == "/" ? "" : parent.path) + "/" + name;
        const std::string path = quoted(e.path);
        const uint32_t kind = kind_byte % 16 % 10;
        if (kind == 6) {  // a hard link
            std::vector<const entry_made*> targets;
            for (const entry_made& m : made)
                if (m.linkable) targets.push_back(&m);
            const uint32_t pick = in.u8();
            if (targets.empty()) {
                parent.names.erase(name);
                continue;
            }
            t += "hardlink " + path + " target=" + quoted(targets[pick % targets.size()]->path) + "\n";
            made.push_back(e);
            continue;
        }
        const std::string attrs = attributes(kind_byte);
        std::string line;
        switch (kind) {
        case 0: case 1:
            line = "dir " + path + attrs;
            e.directory = true;
            break;
        case 2: case 3: case 4: {
            line = "file " + path + attrs;
            const uint32_t how = in.u8() % 4;
            if (how < 2) {
                line += " hex=" + hex_of(in.bytes(in.u8() % 64));
            } else if (how == 2) {
                static const char* const fills[] = {"zeros", "random", "text", "mixed"};
                const char* fill = fills[in.u8() % 4];
                uint64_t bytes = std::min<uint64_t>(in.u24() % (4 * block_size + 1), data_left);
                data_left -= bytes;
                line += std::string(" fill=") + fill + " size=" + std::to_string(bytes) + " seed=" +
                        std::to_string(in.u8());
            } else {
                uint64_t bytes = std::min<uint64_t>(in.u24() % (4 * block_size + 1), data_left);
                const std::string inside = in.bytes(in.u8() % 32);
                bytes = std::max<uint64_t>(bytes, inside.size());
                data_left -= std::min(data_left, bytes);
                const uint64_t at = in.u24() % (bytes - inside.size() + 1);
                line += " fill=sparse size=" + std::to_string(bytes) + " data=" + quoted(inside) + " at=" +
                        std::to_string(at);
            }
            e.linkable = true;
            break;
        }
        case 5: {
            std::string target = in.bytes(in.u8() % 48 + 1);
            for (char& c : target)
                if (c == '\0') c = '.';
            line = "symlink " + path + attrs + " target=" + quoted(target);
            e.linkable = true;
            break;
        }
        case 7: {
            // Versions 1 to 3 store 8-bit majors and minors.
            uint32_t major = in.u16() % (v4 ? 4096 : 256), minor = in.u24() % (v4 ? 1048576 : 256);
            line = std::string(kind_byte & 0x20 ? "blockdev " : "chardev ") + path + attrs + " major=" +
                   std::to_string(major) + " minor=" + std::to_string(minor);
            e.linkable = true;
            break;
        }
        case 8:
            line = "fifo " + path + attrs;
            e.linkable = true;
            break;
        default:
            line = "socket " + path + attrs;
            break;
        }
        if (v4) line += xattrs(in, kind <= 4);
        t += line + "\n";
        const bool directory = e.directory;
        made.push_back(e);
        if (directory) dirs.push_back(made.size() - 1);
    }
    return d;
}

}  // namespace roundtrip
