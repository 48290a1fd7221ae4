// Reads the text description of an image (the format is in testimg.h).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <sstream>

#include "testimg.h"

namespace testimg {

namespace {

// A type of its own lets parse_description catch just the errors of the description and put the
// line number before them. Other exceptions pass through unchanged.
struct line_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Splits a line into words: blanks separate, "..." quotes with escapes
// (also inside a word, as in data="a b"), '#' outside quotes ends the line.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // in_word is kept apart from word being empty, so that a quoted empty string "" still counts
    // as a word. Outside quotes a backslash is an ordinary character.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // Steps onto the character after the backslash. The loop's own i++ then moves past
                // it.
                if (++i >= line.size()) throw line_error("escape at the end of the line");
                char x = line[i];
                switch (x) {
                case 'n': word += '\n'; break;
                case 't': word += '\t'; break;
                case 'r': word += '\r'; break;
                case '0': word += '\0'; break;
                case '\\': word += '\\'; break;
                case '"': word += '"'; break;
                case 'x': {
                    // Exactly two hex digits must follow. i stands on the x, so in "\x41" the
                    // digits are at i + 1 and i + 2, and the word gets the single byte 0x41.
                    // Moving i by 2 leaves it on the last digit.
                    if (i + 2 >= line.size()) throw line_error("short \\x escape");
                    std::string hex = line.substr(i + 1, 2);
                    char* end = nullptr;
                    long v = std::strtol(hex.c_str(), &end, 16);
                    if (*end) throw line_error("bad \\x escape");
                    word += static_cast<char>(v);
                    i += 2;
                    break;
                }
                default: throw line_error(std::string("unknown escape \\") + x);
                }
            } else {
                word += c;
            }
            continue;
        }
        // This holds in the middle of a word too: a#b yields the word a, which is pushed after the
        // loop.
        if (c == '#') break;
        // The carriage return counts as a blank, so lines ending in CR LF read the same as those
        // ending in LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        // Set before the quote is looked at, as an opening quote begins a word even if no
        // character follows inside it.
        in_word = true;
        if (c == '"')
            quoted = true;
        else
            word += c;
    }
    // A quoted string cannot run on into the next line, since lines are split one at a time.
    if (quoted) throw line_error("unterminated quote");
    if (in_word) words.push_back(word);
    return words;
}

uint64_t number(const std::string& text) {
    if (text.empty()) throw line_error("a number is missing");
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value would make a good
    // number fail.
    errno = 0;
    // Base 0 takes the base from the prefix: 0x1ed and 0755 are both 493, while 755 is decimal.
    // Modes therefore need their leading zero.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value around, so "-1" would become the largest
    // number if the sign were not refused here.
    if (*end || errno || text[0] == '-') throw line_error("'" + text + "' is not a number");
    return v;
}

std::string hex_bytes(const std::string& text) {
    // Each byte takes two digits, so "7371" gives the two bytes 0x73 and 0x71. Empty text gives no
    // bytes and is no error.
    if (text.size() % 2) throw line_error("odd number of hex digits");
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::string pair = text.substr(i, 2);
        char* end = nullptr;
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) throw line_error("'" + pair + "' is not hex");
        out += static_cast<char>(v);
    }
    return out;
}

std::pair<std::string, std::string> key_value(const std::string& word) {
    // The first '=' splits the word, so the value may contain more of them, and it may be empty.
    // The name may not.
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) throw line_error("'" + word + "' is not NAME=VALUE");
    return {word.substr(0, eq), word.substr(eq + 1)};
}

fill_kind fill_of(const std::string& v) {
    // fill_kind::literal has no word, so a description cannot ask for it by name.
    static const std::map<std::string, fill_kind> kinds = {
        {"zeros", fill_kind::zeros}, {"random", fill_kind::random}, {"text", fill_kind::text},
        {"mixed", fill_kind::mixed}, {"sparse", fill_kind::sparse}};
    auto it = kinds.find(v);
    if (it == kinds.end()) throw line_error("unknown fill '" + v + "'");
    return it->second;
}

entry read_entry(const std::vector<std::string>& w) {
    static const std::map<std::string, entry_type> types = {
        {"dir", entry_type::directory}, {"file", entry_type::file}, {"symlink", entry_type::symlink},
        {"hardlink", entry_type::hardlink}, {"dirlink", entry_type::hardlink}, {"blockdev", entry_type::block_device},
        {"chardev", entry_type::char_device}, {"fifo", entry_type::fifo}, {"socket", entry_type::socket}};
    // The first word must be a key of the table above. read_statement checks that before it calls,
    // and read_nest passes "dir". For anything else types.at would throw an exception that carries
    // no line number.
    if (w.size() < 2) throw line_error(w[0] + " needs a path");
    entry e;
    e.type = types.at(w[0]);
    e.path = w[1];
    // dirlink and hardlink give the same entry type, and this flag alone tells them apart.
    e.directory_link = w[0] == "dirlink";
    // The default depends on the type and is set before the attributes are read, so that mode=
    // replaces it.
    e.mode = e.type == entry_type::directory ? 0755 : e.type == entry_type::symlink ? 0777 : 0644;
    bool has_major = false, has_at = false;
    uint32_t major = 0, minor = 0;
    for (size_t i = 2; i < w.size(); i++) {
        auto [key, value] = key_value(w[i]);
        // A plain attribute given twice keeps its last value, but data= and hex= append in the
        // order written: data=ab hex=00 makes three bytes. For the prefixed ones the part after
        // the prefix is the field's name, or for block. the index: block.3=5 stores the pair 3 and
        // 5.
        if (key == "mode") e.mode = static_cast<uint32_t>(number(value));
        else if (key == "uid") e.uid = static_cast<uint32_t>(number(value));
        else if (key == "gid") e.gid = static_cast<uint32_t>(number(value));
        else if (key == "mtime") e.mtime = static_cast<uint32_t>(number(value));
        else if (key == "extended") e.extended = number(value) != 0;
        else if (key.rfind("xattr.", 0) == 0) e.xattrs.push_back({key.substr(6), value});
        else if (key == "overlong") e.overlong = static_cast<uint32_t>(number(value));
        else if (key == "target") e.target = value;
        else if (key == "data") e.data.bytes += value;
        else if (key == "hex") e.data.bytes += hex_bytes(value);
        else if (key == "fill") e.data.fill = fill_of(value);
        else if (key == "size") e.data.size = number(value);
        else if (key == "seed") e.data.seed = number(value);
        else if (key == "at") { e.data.at = number(value); has_at = true; }
        else if (key == "rdev") e.rdev = static_cast<uint32_t>(number(value));
        else if (key == "major") { major = static_cast<uint32_t>(number(value)); has_major = true; }
        else if (key == "minor") { minor = static_cast<uint32_t>(number(value)); has_major = true; }
        else if (key.rfind("inode.", 0) == 0) e.inode_fields.push_back({key.substr(6), number(value)});
        else if (key.rfind("dirent.", 0) == 0) e.dirent_fields.push_back({key.substr(7), number(value)});
        else if (key.rfind("header.", 0) == 0) e.header_fields.push_back({key.substr(7), number(value)});
        else if (key.rfind("block.", 0) == 0)
            e.block_words.push_back({static_cast<uint32_t>(number(key.substr(6))), static_cast<uint32_t>(number(value))});
        else throw line_error("unknown attribute '" + key + "'");
    }
    // Done after the loop, so major= and minor= win over rdev= wherever they stand on the line. If
    // just one of them is given, the other is 0.
    if (has_major) e.rdev = device_number(major, minor);
    if (e.data.fill == fill_kind::sparse) {
        // Without at= the data goes to the end of the file: 3 bytes in a size of 1000 begin at
        // 997. The min keeps the subtraction from wrapping when the data is longer than the file.
        // at is then 0 and the next check refuses it.
        if (!has_at) e.data.at = e.data.size - std::min<uint64_t>(e.data.size, e.data.bytes.size());
        // The first half guarantees that size - at cannot wrap in the second. Adding at and the
        // data's length instead could overflow for a huge at=.
        if (e.data.at > e.data.size || e.data.bytes.size() > e.data.size - e.data.at)
            throw line_error("the data of a sparse file lies past its size");
    } else if (e.type == entry_type::file && e.data.fill != fill_kind::literal && !e.data.bytes.empty()) {
        throw line_error("a file has either data/hex or fill");
    }
    // An explicit target="" is refused like a missing one.
    if ((e.type == entry_type::symlink || e.type == entry_type::hardlink) && e.target.empty())
        throw line_error(w[0] + " needs target=");
    return e;
}

void read_option(options& o, const std::string& name) {
    // Members are reached through pointers to them, so a new switch that is turned on by its word
    // needs just a row here. The words beginning with no_ clear a member and are handled apart.
    static const std::map<std::string, bool options::*> flags = {
        {"check_data", &options::check_data}, {"uncompressed_inodes", &options::uncompressed_inodes},
        {"uncompressed_data", &options::uncompressed_data}, {"uncompressed_fragments", &options::uncompressed_fragments},
        {"always_use_fragments", &options::always_use_fragments}, {"extended", &options::extended_inodes},
        {"keep_order", &options::keep_order}, {"exportable", &options::exportable},
        {"duplicates_removed", &options::duplicates_removed},
        {"compressor_options", &options::compressor_options}, {"bcj", &options::bcj},
        {"uncompressed_xattrs", &options::uncompressed_xattrs}};
    if (name == "no_fragments") o.fragments = false;
    else if (name == "no_sparse") o.sparse = false;
    else if (name == "no_end_marker") o.end_marker = false;
    else if (flags.count(name)) o.*flags.at(name) = true;
    else throw line_error("unknown option '" + name + "'");
}

table_kind table_of(const std::string& name) {
    if (name == "inode") return table_kind::inode;
    if (name == "directory") return table_kind::directory;
    if (name == "fragment") return table_kind::fragment;
    // "lookup" and "export" are two words for one table.
    if (name == "lookup" || name == "export") return table_kind::lookup;
    if (name == "id") return table_kind::id;
    if (name == "xattr") return table_kind::xattr;
    if (name == "xattr_id") return table_kind::xattr_id;
    throw line_error("unknown table '" + name + "'");
}

// Declared ahead because read_repeat calls read_statement, which in turn calls read_repeat.
void read_statement(image_spec& spec, const std::vector<std::string>& w);

// nest PATH count=N [name=NAME] [attrs]: one directory entry N levels of
// NAME below PATH.
void read_nest(image_spec& spec, const std::vector<std::string>& w) {
    if (w.size() < 3) throw line_error("nest takes a path and count=N");
    // The words of a plain dir statement are gathered here, with an empty slot for the path.
    // Attributes other than count= and name= go in unchanged, and read_entry judges them later.
    std::vector<std::string> dir = {"dir", ""};
    uint64_t count = 0;
    std::string name = "d";
    for (size_t i = 2; i < w.size(); i++) {
        auto [key, value] = key_value(w[i]);
        if (key == "count") count = number(value);
        else if (key == "name") name = value;
        else dir.push_back(w[i]);
    }
    if (count == 0) throw line_error("nest needs count=N above 0");
    if (name.empty() || name.find('/') != std::string::npos) throw line_error("nest name= is one component");
    std::string path = w[1];
    // The final length is known beforehand: each level adds a slash and the name. Reserving it
    // spares repeated copying when the count is large.
    path.reserve(path.size() + count * (name.size() + 1));
    // "nest /a count=3 name=b" ends up as the path /a/b/b/b.
    for (uint64_t k = 0; k < count; k++) path += "/" + name;
    dir[1] = path;
    spec.entries.push_back(read_entry(dir));
}

// repeat N STATEMENT...: the statement N times with "%d" numbered.
void read_repeat(image_spec& spec, const std::vector<std::string>& w) {
    if (w.size() < 3) throw line_error("repeat takes a count and a statement");
    uint64_t count = number(w[1]);
    // Only a repeat directly inside a repeat is refused. A nest can be repeated.
    if (w[2] == "repeat") throw line_error("repeat does not nest");
    std::vector<std::string> words(w.size() - 2);
    for (uint64_t k = 0; k < count; k++) {
        std::string n = std::to_string(k);
        for (size_t i = 2; i < w.size(); i++) {
            std::string& word = words[i - 2];
            // Copied afresh from the statement each round, as the replacement below destroys the
            // "%d" that the next round needs.
            word = w[i];
            // "repeat 3 file f%d data=%d" makes f0, f1 and f2, each holding its own number. The
            // search goes on behind the digits just put in.
            for (size_t at = word.find("%d"); at != std::string::npos; at = word.find("%d", at + n.size()))
                word.replace(at, 2, n);
        }
        read_statement(spec, words);
    }
}

void read_statement(image_spec& spec, const std::vector<std::string>& w) {
    const std::string& what = w[0];
    // n counts the statement word itself, which is why the message shows one less: need(2) says
    // "takes 1 value(s)".
    auto need = [&](size_t n) {
        if (w.size() != n) throw line_error(what + " takes " + std::to_string(n - 1) + " value(s)");
    };
    options& o = spec.opts;
    if (what == "version") {
        need(2);
        // "4.0" gives major 4 and minor 0. A part left empty, as in "4.", is refused by number.
        size_t dot = w[1].find('.');
        if (dot == std::string::npos) throw line_error("version is MAJOR.MINOR");
        spec.major = static_cast<int>(number(w[1].substr(0, dot)));
        spec.minor = static_cast<int>(number(w[1].substr(dot + 1)));
    } else if (what == "order" || what == "length_words") {
        need(2);
        byte_order order;
        if (w[1] == "little") order = byte_order::little;
        else if (w[1] == "big") order = byte_order::big;
        else throw line_error(what + " is little or big");
        if (what == "order") spec.order = order;
        else o.length_words = order;
    } else if (what == "block_size") { need(2); o.block_size = static_cast<uint32_t>(number(w[1]));
    } else if (what == "mkfs_time") { need(2); o.mkfs_time = static_cast<uint32_t>(number(w[1]));
    } else if (what == "compression" || what == "data_compression") {
        need(2);
        std::optional<compressor> kind = compressor_named(w[1]);
        if (!kind) throw line_error("unknown compression '" + w[1] + "'");
        if (what == "compression") o.compression = *kind;
        else o.data_compression = kind;
    } else if (what == "lzma_properties") {
        need(2);
        uint64_t p = number(w[1]);
        // The byte packs three properties as (pb * 5 + lp) * 9 + lc, with lc up to 8 and lp and pb
        // up to 4. The largest value is (4 * 5 + 4) * 9 + 8 = 224.
        if (p >= 225) throw line_error("lzma_properties is 0 to 224");
        o.lzma_properties = static_cast<uint8_t>(p);
    } else if (what == "lzma_dictionary") {
        need(2);
        uint64_t d = number(w[1]);
        // Tested on the 64-bit value, since the cast below would silently drop the upper bits.
        if (d >> 32) throw line_error("lzma_dictionary is a 32-bit number");
        o.lzma_dictionary = static_cast<uint32_t>(d);
    } else if (what == "magic") {
        need(2);
        // Counted after the escapes are resolved, so a quoted "\x01" is one character and any byte
        // can be given.
        if (w[1].size() != 4) throw line_error("magic takes exactly 4 characters");
        o.magic = w[1];
    } else if (what == "level") { need(2); o.level = static_cast<int>(number(w[1]));
    } else if (what == "run_entries") { need(2); o.run_entries = static_cast<uint32_t>(number(w[1]));
    } else if (what == "metadata_block_size") { need(2); o.metadata_block_size = static_cast<uint32_t>(number(w[1]));
    } else if (what == "pad_to") { need(2); o.pad_to = static_cast<uint32_t>(number(w[1]));
    } else if (what == "gap") { need(2); o.gap = number(w[1]);
    } else if (what == "option") {
        for (size_t i = 1; i < w.size(); i++) read_option(o, w[i]);
    } else if (what == "super") {
        for (size_t i = 1; i < w.size(); i++) {
            // The field's name is stored as written and not checked here. This goes for the
            // fragment statement too.
            auto [k, v] = key_value(w[i]);
            spec.dmg.superblock.push_back({k, number(v)});
        }
    } else if (what == "fragment") {
        if (w.size() < 3) throw line_error("fragment takes an index and FIELD=VALUE");
        for (size_t i = 2; i < w.size(); i++) {
            auto [k, v] = key_value(w[i]);
            spec.dmg.fragments.push_back({static_cast<uint32_t>(number(w[1])), k, number(v)});
        }
    } else if (what == "metablock") {
        need(4);
        spec.dmg.metablocks.push_back({table_of(w[1]), static_cast<uint32_t>(number(w[2])),
                                       static_cast<uint16_t>(number(w[3]))});
    } else if (what == "patch") {
        need(3);
        spec.dmg.patches.push_back({number(w[1]), hex_bytes(w[2])});
    } else if (what == "flip") {
        need(3);
        spec.dmg.flips.push_back({number(w[1]), static_cast<uint8_t>(number(w[2]))});
    } else if (what == "truncate") {
        need(2);
        spec.dmg.truncate_to = number(w[1]);
    } else if (what == "nest") {
        read_nest(spec, w);
    } else if (what == "repeat") {
        read_repeat(spec, w);
    } else if (what == "dir" || what == "file" || what == "symlink" || what == "hardlink" || what == "dirlink" ||
               what == "blockdev" ||
               what == "chardev" || what == "fifo" || what == "socket") {
        // The words tested above must agree with the table in read_entry: a new entry type has to
        // be added in both places.
        spec.entries.push_back(read_entry(w));
    } else {
        throw line_error("unknown statement '" + what + "'");
    }
}

}  // namespace

std::optional<compressor> compressor_named(const std::string& word) {
    static const std::map<std::string, compressor> kinds = {
        {"gzip", compressor::gzip},         {"lzma", compressor::lzma},          {"lzo", compressor::lzo},
        {"xz", compressor::xz},             {"lz4", compressor::lz4},            {"zstd", compressor::zstd},
        {"mixed", compressor::mixed},       {"lzma-raw", compressor::lzma_raw},
        {"lzma-5byte", compressor::lzma_5byte}};
    auto it = kinds.find(word);
    // An unknown word is no exception here, so each caller can word its own error.
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

image_spec parse_description(const std::string& text) {
    image_spec spec;
    std::istringstream in(text);
    std::string line;
    int number_of_line = 0;
    while (std::getline(in, line)) {
        // Counted before the line is parsed, so the first line is 1, and blank lines and comments
        // count as well.
        number_of_line++;
        try {
            auto words = split_words(line);
            // A line that is blank or holds just a comment has no words and is skipped, as
            // read_statement relies on w[0] being there.
            if (!words.empty()) read_statement(spec, words);
        } catch (const line_error& e) {
            // The first bad line ends the parse, and the partly filled spec is dropped.
            throw std::runtime_error("line " + std::to_string(number_of_line) + ": " + e.what());
        }
    }
    return spec;
}

}  // namespace testimg
