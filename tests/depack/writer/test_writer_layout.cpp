// The writer's images hold together: every table where the superblock says,
// bytes_used the image's length, and a strict walk of the tables finds every
// described entry with its attributes and contents, in every version, both
// byte orders and each option that changes the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "files.h"
#include "image_check.h"
#include "testimg.h"

using namespace testimg;

namespace {

// Writes images from one rich set of entries and checks them against both the strict reader and
// the layout that the writer reports. The parameterised test crosses versions, byte orders and
// option cases: it fills a description, makes the image, reads it, and hands both to
// expect_entries for comparison by path. Separate tests then decode directory index records by
// hand, use inode numbers too far apart for one run, and compare file output and padding with the
// in-memory image. The block size here is shared by the sample file sizes and the descriptions, so
// the two must change together.
const uint32_t block = 4096;

// Padding to three digits gives numbers below 1000 names of equal length whose bytewise order is
// also their numeric order. The large directory test depends on that fixed length.
std::string numbered(const char* prefix, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d", prefix, i);
    return name;
}

// Every kind of entry, small and big files, a hole in the middle and at the
// end, a hard link, a directory of many entries and a long name.
std::vector<entry> sample_entries() {
    std::vector<entry> e = {
        make_dir("/", 0700, 0, 0, 42),
        make_dir("/etc", 0755, 0, 0, 11),
        make_file("/etc/motd", "hello\n", 0644, 1000, 100, 100),
        make_file("/etc/empty", ""),
        make_generated_file("/bin/prog", fill_kind::mixed, 3 * block + 100, 5),
        make_generated_file("/bin/exact", fill_kind::random, 2 * block, 6),
        make_generated_file("/bin/text", fill_kind::text, 5 * block + 7, 7),
        make_file("/sparse", std::string(block, 'a') + std::string(block, '\0') + "tail"),
        make_file("/sparse_end", std::string(block, 'b') + std::string(block, '\0')),
        make_file("/suid", "#!/bin/sh\n", 04755, 0, 0, 3),
        make_symlink("/link", "etc/motd"),
        make_hardlink("/motd2", "/etc/motd"),
        make_hardlink("/etc/motd3", "/motd2"),
        make_device("/dev/sda", true, 8, 1),
        make_device("/dev/null", false, 1, 3),
        make_fifo("/pipe"),
        make_socket("/sock"),
        make_file("/" + std::string(256, 'n'), "long name"),
    };
    // These indexes are positions in the list above: 6 is /bin/text and 15 is /pipe. Inserting an
    // entry before them moves the attributes to another entry.
    e[6].mtime = 77;
    e[15].uid = 5;
    e[15].gid = 6;
    e[15].mtime = 12;
    for (int i = 0; i < 60; i++) {
        // Sizes run from 0 to 59 * 37 = 2183 bytes, all below one block, so with fragments on the
        // non-empty files are stored as tails.
        entry f = make_file("/many/" + numbered("f", i), std::string(static_cast<size_t>(i * 37), char('a' + i % 26)));
        // The gid stays 0, so uid 0 gives an inode with equal ids, while 1 and 2 give inodes that
        // need a gid slot of their own.
        f.uid = static_cast<uint32_t>(i % 3);
        e.push_back(f);
    }
    return e;
}

struct option_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    void (*apply)(options&);
};

// The test parameter is an index into this table, and the suite takes its range from the table's
// size, so a new row is tested without further changes.
const option_case option_cases[] = {
    {"defaults", [](options&) {}},
    {"uncompressed_and_check_data",
     [](options& o) { o.uncompressed_inodes = o.uncompressed_data = o.uncompressed_fragments = o.check_data = true; }},
    {"small_metadata_blocks_and_short_runs", [](options& o) { o.metadata_block_size = 97; o.run_entries = 3; }},
    {"extended_and_always_fragments", [](options& o) { o.extended_inodes = o.always_use_fragments = true; }},
    {"no_fragments_no_sparse", [](options& o) { o.fragments = false; o.sparse = false; }},
    {"exportable_unsorted", [](options& o) { o.exportable = true; o.keep_order = true; }},
};

const std::pair<int, int> versions[] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}};

// The reader keys the root by the empty string, while descriptions call it "/"; other paths are
// the same in both.
std::string trim(const std::string& p) { return p == "/" ? "" : p; }

// The ASSERT checks leave only this function, so the caller goes on with its own checks after a
// failure here.
void expect_entries(const image_spec& spec, const image_check::found_image& f) {
    std::set<std::string> dirs = {""};
    for (const auto& e : spec.entries) {
        std::string p = trim(e.path);
        // Collects the parent directories of the path, which the writer makes even if they are not
        // described. The search starts at 1 to skip the leading slash, so "/a/b/c" yields "/a" and
        // "/a/b".
        for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) dirs.insert(p.substr(0, at));
        SCOPED_TRACE(p);
        auto it = f.entries.find(p);
        ASSERT_NE(it, f.entries.end());
        const auto& got = it->second;
        if (e.type == entry_type::hardlink) {
            std::string target = trim(e.target);
            // A link may name another link: /etc/motd3 leads to /motd2 and then to /etc/motd. The
            // loop ends because make_image has already refused missing targets and link loops.
            while (true) {  // follow links to the owner
                auto t = std::find_if(spec.entries.begin(), spec.entries.end(), [&](const entry& x) { return trim(x.path) == target; });
                if (t->type != entry_type::hardlink) break;
                target = trim(t->target);
            }
            EXPECT_EQ(got.inode_ref, f.entries.at(target).inode_ref);
            // The link's own attributes are not compared, since the inode carries those of the
            // entry that owns it.
            continue;
        }
        // Indexed by entry_type in its declared order, so the two must stay in step. The 0 stands
        // at hardlink, which never gets this far.
        static const uint32_t codes[] = {1, 2, 3, 0, 4, 5, 6, 7};
        // Folds the large directory and file forms into the basic codes, because which form is
        // used depends on version and options.
        uint32_t code = got.type == 8 ? 1 : got.type == 9 ? 2 : got.type;
        EXPECT_EQ(code, codes[static_cast<int>(e.type)]);
        EXPECT_EQ(got.mode, e.mode & 07777);
        EXPECT_EQ(got.uid, e.uid);
        EXPECT_EQ(got.gid, e.gid);
        bool has_time = spec.major == 3 || e.type == entry_type::directory || e.type == entry_type::file;
        // Where the version stores no time for this kind of entry, the reader is expected to
        // report mkfs_time.
        EXPECT_EQ(got.mtime, has_time ? e.mtime : spec.opts.mkfs_time);
        if (e.type == entry_type::file) {
            // Comparing inside EXPECT_TRUE keeps whole file contents out of the failure message.
            EXPECT_TRUE(got.contents == file_bytes(e.data)) << "contents differ";
        }
        if (e.type == entry_type::symlink) {
            EXPECT_EQ(got.target, e.target);
        }
        if (e.type == entry_type::block_device || e.type == entry_type::char_device) {
            EXPECT_EQ(got.rdev, e.rdev);
        }
    }
    size_t described = spec.entries.size() + (std::any_of(spec.entries.begin(), spec.entries.end(),
                                                          [](const entry& e) { return e.path == "/"; }) ? 0 : 1);
    for (const auto& d : dirs)
        if (std::none_of(spec.entries.begin(), spec.entries.end(), [&](const entry& e) { return trim(e.path) == d; }))
            described++;
    // The lookups above cannot see an entry that should not be there; the total can. The sample
    // has 78 entries and the undescribed parents /bin, /dev and /many, so 81 are expected.
    EXPECT_EQ(f.entries.size(), described);
}

}  // namespace

// Five versions, two byte orders and six option cases make 60 tests.
class WholeImage : public ::testing::TestWithParam<std::tuple<std::pair<int, int>, byte_order, int>> {};

TEST_P(WholeImage, TablesHoldTogetherAndEveryEntryReadsBack) {
    auto [version, order, option_index] = GetParam();
    image_spec spec;
    spec.major = version.first;
    spec.minor = version.second;
    spec.order = order;
    spec.opts.block_size = block;
    // No sample entry has this mtime, so a time that falls back to mkfs_time cannot be mistaken
    // for a stored one.
    spec.opts.mkfs_time = 555;
    option_cases[option_index].apply(spec.opts);
    spec.entries = sample_entries();
    layout lay;
    std::string img = make_image(spec, &lay);
    image_check::found_image f;
    try {
        f = image_check::read_image(img);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    EXPECT_EQ(f.major, spec.major);
    EXPECT_EQ(f.minor, spec.minor);
    EXPECT_EQ(f.order, order);
    EXPECT_EQ(lay.bytes_used, img.size());
    EXPECT_EQ(f.inode_start, lay.inode_table_start);
    EXPECT_EQ(f.dir_start, lay.directory_table_start);
    EXPECT_EQ(f.frag_start, lay.fragment_table_start);
    EXPECT_EQ(f.uid_start, lay.uid_start);
    EXPECT_EQ(f.metadata_blocks, lay.inode_blocks.size() + lay.directory_blocks.size());
    expect_entries(spec, f);

    // The layout report agrees with what the tables hold.
    for (const auto& el : lay.entries) {
        auto it = f.entries.find(trim(el.path));
        ASSERT_NE(it, f.entries.end());
        // An inode reference holds the metadata block's position above the low 16 bits and the
        // offset within its contents below: block 99 and offset 5 give 0x630005.
        EXPECT_EQ(it->second.inode_ref, (uint64_t(el.inode_block) << 16) | el.inode_offset) << el.path;
        EXPECT_EQ(it->second.type, el.type_code) << el.path;
    }
    if (spec.major == 3) {
        std::set<uint32_t> numbers;
        // Hard links repeat their target's number and collapse in the set. A set of inode_count
        // numbers with least 1 and greatest inode_count can have no gaps.
        for (const auto& [path, e] : f.entries) numbers.insert(e.inode_number);
        EXPECT_EQ(numbers.size(), lay.inode_count);
        EXPECT_EQ(*numbers.begin(), 1u);
        EXPECT_EQ(*numbers.rbegin(), lay.inode_count);
        EXPECT_EQ(f.entries.at("").inode_number, lay.inode_count);
        EXPECT_EQ(f.entries.at("/etc/motd").type, 9u) << "a hard-linked file takes the large form";
    }
    if (spec.major >= 2 && spec.opts.fragments) {
        EXPECT_GT(lay.fragment_count, 0u);
    }
    if (spec.opts.run_entries == 3) {
        // The 60 files of /many at 3 to a run need at least 20 runs; block boundaries can only add
        // more.
        EXPECT_GE(f.max_runs, 20u);
    }
    if (spec.opts.metadata_block_size == 97) {
        EXPECT_GT(lay.inode_blocks.size(), 10u);
    }
    if (spec.opts.extended_inodes && spec.major >= 2) {
        // /many is not described, so this shows that the option also reaches directories the
        // writer makes by itself.
        EXPECT_EQ(f.entries.at("/many").type, 8u);
    }
    if (spec.opts.extended_inodes && spec.major == 3) {
        // This file has a single path and a small size, so the option alone accounts for its large
        // form.
        EXPECT_EQ(f.entries.at("/bin/exact").type, 9u);
    }
}

std::string case_name(const ::testing::TestParamInfo<WholeImage::ParamType>& info) {
    auto [v, order, o] = info.param;
    // Builds names such as v31_big_defaults, which must be unique within the suite.
    return "v" + std::to_string(v.first) + std::to_string(v.second) +
           (order == byte_order::big ? "_big_" : "_little_") + option_cases[o].name;
}

INSTANTIATE_TEST_SUITE_P(AllVersions, WholeImage,
                         ::testing::Combine(::testing::ValuesIn(versions),
                                            ::testing::Values(byte_order::little, byte_order::big),
                                            ::testing::Range(0, int(std::size(option_cases)))),
                         case_name);

// A directory whose listing passes 8192 bytes gets index points and the
// large form by itself in 3.x and 2.1, and stays a plain one in 2.0.
// The uncompressed contents of a table's blocks, one after the other, and
// where each block's contents begin among them.
std::string table_contents(const std::string& img, const std::vector<uint64_t>& blocks, byte_order order,
                           std::map<uint64_t, size_t>* where) {
    std::string out;
    for (uint64_t at : blocks) {
        // The top bit of the length word marks an uncompressed block and the low 15 bits give its
        // length. The bytes are copied as they are, so the tables must be stored uncompressed.
        uint64_t word = image_check::integer(img, at, 2, order);
        EXPECT_TRUE(word & 0x8000);
        (*where)[at - blocks.front()] = out.size();
        out += img.substr(at + 2, word & 0x7FFF);
    }
    return out;
}

// A listing over 8192 bytes gets index points and the large form by itself
// in 3.x and 2.1 (2.0 and 1.0 keep the plain form); each index record names
// a run header: its offset in the listing, the directory block holding it,
// and its first name.
TEST(LargeDirectory, IndexRecordsNameTheRunsAfterEach8192ListingBytes) {
    for (auto [major, minor] : versions) {
        for (byte_order order : {byte_order::little, byte_order::big}) {
            image_spec spec;
            spec.major = major;
            spec.minor = minor;
            spec.order = order;
            spec.opts.block_size = block;
            spec.opts.uncompressed_inodes = true;
            spec.entries.push_back(make_dir("/d"));
            // 40 letters and 3 digits make names of 43 bytes, the length checked for each index
            // record below.
            for (int i = 0; i < 400; i++) spec.entries.push_back(make_fifo("/d/" + std::string(40, 'x') + numbered("", i)));
            layout lay;
            std::string img = make_image(spec, &lay);
            SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor) + (order == byte_order::big ? " big" : ""));
            ASSERT_NO_THROW(image_check::read_image(img));
            const entry_layout* d = lay.find("/d");
            ASSERT_NE(d, nullptr);
            bool indexed = major == 3 || (major == 2 && minor == 1);
            EXPECT_EQ(d->type_code, indexed ? 8u : 1u);
            // 400 entries of 43 + 5 (or 3) bytes: index points near 8192 and 16384.
            EXPECT_EQ(d->index_count, indexed ? 2u : 0u);
            EXPECT_GE(d->run_count, 2u);  // 256 entries at most in a run
            if (!indexed) continue;

            std::map<uint64_t, size_t> inode_at, dir_at;
            std::string inodes = table_contents(img, lay.inode_blocks, order, &inode_at);
            std::string dirs = table_contents(img, lay.directory_blocks, order, &dir_at);
            // The index records follow the fixed part of the large directory inode, 31 bytes in
            // version 3 and 18 in 2.1. Working on the joined contents lets a record cross a block
            // boundary.
            size_t p = inode_at.at(d->inode_block) + d->inode_offset + (major == 3 ? 31 : 18);
            size_t listing = dir_at.at(d->listing_block) + d->listing_offset;
            uint32_t last = 0;
            for (uint32_t k = 0; k < d->index_count; k++) {
                // The fields before the name take 32 + 32 + 8 bits, 9 bytes, in version 3 and 27 +
                // 29 + 8 bits, 8 bytes, in 2.1. The stored size is one less than the name's
                // length, so 43 is stored as 42.
                uint64_t index = image_check::bits(inodes, p, 0, major == 3 ? 32 : 27, order);
                uint64_t start = image_check::bits(inodes, p, major == 3 ? 32 : 27, major == 3 ? 32 : 29, order);
                size_t size = size_t(image_check::bits(inodes, p, major == 3 ? 64 : 56, 8, order)) + 1;
                std::string name = inodes.substr(p + (major == 3 ? 9 : 8), size);
                p += (major == 3 ? 9 : 8) + size;
                // Since last starts at 0, this also rules out a record for the very start of the
                // listing.
                EXPECT_GT(index, last);
                EXPECT_LE(index - last, 8192u);
                last = static_cast<uint32_t>(index);
                size_t header = listing + index;
                // The directory block holding the header.
                auto holder = std::prev(std::upper_bound(dir_at.begin(), dir_at.end(), header,
                                                         [](size_t v, const auto& e) { return v < e.second; }));
                // The holder is the last block whose contents begin at or before the header. Its
                // key counts length words too: after one full 8192-byte block, the next has key
                // 8194 but contents offset 8192.
                EXPECT_EQ(start, holder->first);
                // Skips the run header and the fixed part of its first entry, 9 + 5 bytes in
                // version 3 and 4 + 3 in 2.1.
                size_t first_name = header + (major == 3 ? 9 + 5 : 4 + 3);
                EXPECT_EQ(dirs.substr(first_name, name.size()), name);
                EXPECT_EQ(name.size(), 43u);
            }
        }
    }
}

// Inode numbers far apart: a file numbered 1 and a directory numbered after
// 40000 others; the root's listing still reads back whole (the entries'
// inodes lie in different blocks, so they take two runs).
TEST(Version3Runs, ManyInodesAndFarNumbers) {
    image_spec spec;
    spec.opts.block_size = block;
    spec.entries.push_back(make_dir("/"));
    spec.entries.push_back(make_file("/a", "first"));
    spec.entries.push_back(make_dir("/b"));
    for (int i = 0; i < 40000; i++) spec.entries.push_back(make_fifo("/b/" + std::to_string(i)));
    layout lay;
    std::string img = make_image(spec, &lay);
    image_check::found_image f;
    ASSERT_NO_THROW(f = image_check::read_image(img));
    EXPECT_EQ(f.entries.size(), 40003u);
    EXPECT_EQ(lay.find("/a")->inode_number, 1u);
    // /a takes number 1 and the fifos 2 to 40001, so /b comes next, after its own contents. Its
    // distance of 40001 from /a would not fit the signed 16-bit difference of a directory entry.
    EXPECT_EQ(lay.find("/b")->inode_number, 40002u);
    EXPECT_EQ(lay.find("/")->inode_number, 40003u);
    EXPECT_EQ(lay.find("/")->run_count, 2u);
}

TEST(Output, FileAndMemoryImagesAreTheSame) {
    image_spec spec;
    spec.opts.block_size = block;
    spec.entries = sample_entries();
    kit_test::temp_dir dir;
    // The same description goes through both output paths, so streaming to a file must not change
    // a single byte.
    write_image(spec, dir / "img");
    EXPECT_TRUE(kit_test::read_file(dir / "img") == make_image(spec));
}

TEST(Output, PaddingFollowsBytesUsed) {
    image_spec spec;
    // With no entries the image holds little more than the root, so rounding up to a multiple of
    // 4096 gives exactly one unit.
    spec.opts.pad_to = 4096;
    layout lay;
    std::string img = make_image(spec, &lay);
    EXPECT_EQ(img.size(), 4096u);
    EXPECT_LT(lay.bytes_used, 4096u);
    EXPECT_EQ(img.substr(lay.bytes_used), std::string(4096 - lay.bytes_used, '\0'));
}
