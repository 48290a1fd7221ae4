// -json: the lines of images of every version, byte order and variant,
// parsed by Python's json module and checked against the writer's
// description of where everything landed (inodes, every block, fragments);
// names that are not UTF-8; a selection; -stat; an image at an offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "test_e2e_extract_tree.h"
#include "test_e2e_outputs.h"

namespace {

using kit_test::run;
using testimg::entry_type;

// Reads the lines with Python's json module and prints the image line's
// fields, then one line per entry: its path's bytes in hex (from
// path_bytes when the name is not UTF-8), type, mode in octal, owners,
// time, size, link count, inode position and number, blocks (position +
// stored size, "u" when stored uncompressed, "H" for a hole), fragment
// (index @ offset + size) and link target's bytes in hex.
const char* const NORMALISE = R"(
import json, sys
lines = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')
assert lines[-1] == ''
head = json.loads(lines[0])
t = head['tables']
print(head['version'], head['byte_order'], head['compressor'], head['block_size'], head['inodes'],
      head['bytes_used'], head['offset'], t['inode_table'], t['directory_table'])
def raw(obj, key):
    if key + '_bytes' in obj:
        return bytes(obj[key + '_bytes'])
    return obj[key].encode('utf-8')
for line in lines[1:-1]:
    e = json.loads(line)
    blocks = '-'
    if e['type'] == 'file':
        blocks = ','.join('H' if b.get('hole') else '%d+%d%s' % (b['position'], b['stored_size'], 'u' if b['uncompressed'] else '')
                          for b in e['blocks']) or '.'
    f = e.get('fragment')
    frag = '%d@%d+%d' % (f['index'], f['offset'], f['size']) if f else '-'
    target = raw(e, 'target').hex() if 'target' in e else '-'
    dev = '%d,%d' % (e['major'], e['minor']) if 'major' in e else '-'
    print(raw(e, 'path').hex(), e['type'], '%o' % e['mode'], e['uid'], e['gid'], e['mtime'], e['size'],
          '-' if e['nlink'] is None else e['nlink'], '%d:%d' % (e['inode']['block'], e['inode']['offset']),
          '-' if e['inode_number'] is None else e['inode_number'], blocks, frag, target, dev,
          len(e.get('xattrs', [])))
)";

std::string hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

const char* type_name(entry_type t) {
    switch (t) {
    case entry_type::directory: return "directory";
    case entry_type::file: return "file";
    case entry_type::symlink: return "symlink";
    case entry_type::block_device: return "block_device";
    case entry_type::char_device: return "char_device";
    case entry_type::fifo: return "fifo";
    default: return "socket";
    }
}

// The walk's order: a directory, then its entries by name, each
// subdirectory's contents right after it.
void walk_order(const testimg::image_spec& spec, const std::string& dir, std::vector<size_t>& order) {
    std::map<std::string, size_t> inside;
    for (size_t i = 0; i < spec.entries.size(); i++) {
        const std::string& p = spec.entries[i].path;
        if (p == "/" || p.size() <= dir.size()) continue;
        std::string prefix = dir == "/" ? "/" : dir + "/";
        if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos)
            inside[p.substr(prefix.size())] = i;
    }
    for (const auto& [name, i] : inside) {
        order.push_back(i);
        if (spec.entries[i].type == entry_type::directory) walk_order(spec, spec.entries[i].path, order);
    }
}

// What NORMALISE prints for `spec` as the writer laid it out at `offset`.
std::string expected(const testimg::image_spec& spec, const testimg::layout& where, uint64_t offset,
                     const std::string& compressor, const std::string& root = "/") {
    std::ostringstream out;
    out << spec.major << "." << spec.minor << " " << (spec.order == testimg::byte_order::big ? "big" : "little")
        << " " << compressor << " " << where.block_size << " " << where.inode_count << " " << where.bytes_used
        << " " << offset << " " << where.inode_table_start << " " << where.directory_table_start << "\n";
    std::vector<size_t> order;
    size_t root_index = 0;
    for (size_t i = 0; i < spec.entries.size(); i++)
        if (spec.entries[i].path == root) root_index = i;
    order.push_back(root_index);
    walk_order(spec, root, order);
    bool legacy = spec.major < 3;
    uint32_t mkfs_time = 1600000000;
    for (size_t i : order) {
        const testimg::entry& e = spec.entries[i];
        const testimg::entry& k = e2e::kind_of(spec, e);
        const testimg::entry_layout& l = where.entries[i];
        std::string path = e.path == "/" ? "." : e.path.substr(1);
        bool file = k.type == entry_type::file, dir = k.type == entry_type::directory;
        uint64_t size = file ? testimg::file_bytes(k.data).size()
                        : dir ? l.listing_size
                        : k.type == entry_type::symlink ? k.target.size() : 0;
        uint32_t mtime = legacy && !file && !dir ? mkfs_time : k.mtime;
        int nlink = 0;
        for (const testimg::entry& o : spec.entries)
            if (&e2e::kind_of(spec, o) == &k) nlink++;
        if (dir) nlink = 2;
        for (const testimg::entry& o : spec.entries)
            if (dir && o.type == entry_type::directory && o.path != "/" &&
                o.path.substr(0, o.path.rfind('/')) == (e.path == "/" ? "" : e.path))
                nlink++;
        out << hex(path) << " " << type_name(k.type) << " " << std::oct << (k.mode & 07777) << std::dec << " "
            << k.uid << " " << k.gid << " " << mtime << " " << size << " ";
        if (legacy) out << "-";
        else out << nlink;
        out << " " << l.inode_block << ":" << l.inode_offset << " ";
        if (legacy) out << "-";
        else out << l.inode_number;
        out << " ";
        if (file) {
            std::string blocks;
            uint64_t at = l.data_start;
            for (uint32_t w : l.block_words) {
                if (!blocks.empty()) blocks += ",";
                if (w == 0) {
                    blocks += "H";
                    continue;
                }
                // Version 1 stores 16-bit words: bit 15 for a block stored
                // as it is, the low 15 bits its length (0 for 32768).
                bool stored = spec.major == 1 ? (w & 0x8000) != 0 : (w & 0x1000000) != 0;
                uint32_t length = spec.major == 1 ? ((w & 0x7FFF) == 0 ? 32768 : w & 0x7FFF) : w & 0xFFFFFF;
                blocks += std::to_string(at) + "+" + std::to_string(length) + (stored ? "u" : "");
                at += length;
            }
            out << (blocks.empty() ? "." : blocks) << " ";
            if (l.fragment != 0xFFFFFFFF)
                out << l.fragment << "@" << l.fragment_offset << "+" << size % where.block_size;
            else
                out << "-";
        } else {
            out << "- -";
        }
        out << " " << (k.type == entry_type::symlink ? hex(k.target) : "-") << " ";
        if (k.type == entry_type::block_device || k.type == entry_type::char_device)
            out << testimg::device_major(k.rdev) << "," << testimg::device_minor(k.rdev);
        else
            out << "-";
        out << " " << k.xattrs.size() << "\n";
    }
    return out.str();
}

std::string normalised(const std::string& lines_file) {
    auto r = run({"/usr/bin/python3", "-c", NORMALISE, lines_file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The compressor the first line names: the 4.0 superblock's, or what the
// blocks of an older image are.
std::string compressor_of(const e2e::output_kind& k) {
    std::string settings = k.settings;
    for (const char* name : {"lzma", "xz"})
        if (settings.find(std::string("compression ") + name) != std::string::npos) return name;
    return "gzip";
}

class JsonLines : public ::testing::TestWithParam<e2e::output_kind> {
protected:
    void SetUp() override {
        spec = e2e::output_sample(GetParam());
        if (!testimg::compressor_built(spec.opts.compression)) GTEST_SKIP() << "compressor not built";
        image = tmp / "img";
        testimg::write_image(spec, image, &where);
    }
    testimg::image_spec spec;
    testimg::layout where;
    kit_test::temp_dir tmp;
    std::string image;
};

TEST_P(JsonLines, DescribeEveryEntryWhereTheWriterPutIt) {
    auto r = e2e::depack({"-json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, e2e::endian_notice(spec.order, image));
    kit_test::write_file(tmp / "lines", r.out);
    EXPECT_EQ(normalised(tmp / "lines"), expected(spec, where, 0, compressor_of(GetParam())));
}

TEST_P(JsonLines, WithStatOnlyTheImageLine) {
    auto whole = e2e::depack({"-json", image});
    auto r = e2e::depack({"-json", "-stat", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, whole.out.substr(0, whole.out.find('\n') + 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, JsonLines, ::testing::ValuesIn(e2e::output_kinds()), e2e::output_kind_label);

// A selection lists the names selected and the directories that lead to
// them; an image inside a firmware file reports its offset and positions
// from the image's start.
TEST(JsonSelection, SelectedEntriesOfAnImageAtAnOffset) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(
        "mkfs_time 1600000000\ndir / mode=0755\ndir /etc\nfile /etc/passwd fill=text size=300000 seed=3\n"
        "file /etc/group data=\"g\"\ndir /bin\nfile /bin/sh data=\"s\"\n");
    testimg::layout where;
    std::string bytes = testimg::make_image(spec, &where);
    kit_test::write_file(tmp / "fw", std::string(777, 'F') + bytes);
    auto r = e2e::depack({"-json", "-o", "777", tmp / "fw", "etc/passwd"});
    ASSERT_EQ(r.status, 0) << r.err;
    kit_test::write_file(tmp / "lines", r.out);
    testimg::image_spec selected = spec;
    selected.entries.clear();
    testimg::layout selected_where = where;
    selected_where.entries.clear();
    for (size_t i = 0; i < spec.entries.size(); i++) {
        const std::string& p = spec.entries[i].path;
        if (p == "/" || p == "/etc" || p == "/etc/passwd") {
            selected.entries.push_back(spec.entries[i]);
            selected_where.entries.push_back(where.entries[i]);
        }
    }
    std::string want = expected(selected, selected_where, 777, "gzip");
    // The directories' link counts are the whole image's.
    EXPECT_EQ(normalised(tmp / "lines").substr(0, want.find('\n')), want.substr(0, want.find('\n')));
    std::istringstream got(normalised(tmp / "lines"));
    std::vector<std::string> paths;
    for (std::string line; std::getline(got, line);) paths.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(paths, (std::vector<std::string>{paths[0], hex("."), hex("etc"), hex("etc/passwd")}));
    EXPECT_NE(normalised(tmp / "lines").find(want.substr(want.rfind('\n', want.size() - 2) + 1)), std::string::npos);
}

}  // namespace
