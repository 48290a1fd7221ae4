// The text description and the testimg command: a description makes the same
// image as the records it stands for, mistakes name their line, and the
// generator's images hold the contents it promises.
#include <gtest/gtest.h>

#include "files.h"
#include "image_check.h"
#include "run.h"
#include "blocks.h"
#include "content.h"
#include "testimg.h"

using namespace testimg;

namespace {

// A raw string, so that escapes such as \t and \x41 reach the parser undecoded. The # inside the
// quotes of /etc/motd is data, while the one after /pipe starts a comment. Several statements
// leave out mode, uid or mtime, which also puts the parser's defaults to the test.
const char description[] = R"(# every statement once
version 2.1
order big
block_size 8192
mkfs_time 1234
level 6
run_entries 4
metadata_block_size 4096
option check_data always_use_fragments
dir /etc mode=0750 uid=3 gid=4 mtime=99
file /etc/motd data="a b\t\x41\"#" hex=0a00 mtime=100 uid=1000 gid=100
file "/with space" fill=text size=20000 seed=9 mode=0600
symlink /link target=etc/motd
hardlink /motd2 target=/etc/motd
blockdev /sda major=8 minor=1
chardev /null rdev=0x103 mode=0666
fifo /pipe   # a comment after a statement
socket /sock mode=0777
)";

// The records that `description` stands for, in the same order. The two must be changed together,
// since the tests compare whole images made from them.
image_spec same_by_hand() {
    image_spec s;
    s.major = 2;
    s.minor = 1;
    s.order = byte_order::big;
    s.opts.block_size = 8192;
    s.opts.mkfs_time = 1234;
    s.opts.level = 6;
    s.opts.run_entries = 4;
    s.opts.metadata_block_size = 4096;
    s.opts.check_data = true;
    s.opts.always_use_fragments = true;
    // data= gives the first 7 bytes and hex=0a00 adds a newline and a NUL, 9 in all. The explicit
    // length keeps the final NUL, which a plain C string would lose. The numbers after the mode
    // are uid, gid and mtime.
    s.entries = {make_dir("/etc", 0750, 3, 4, 99), make_file("/etc/motd", std::string("a b\tA\"#\n\0", 9), 0644, 1000, 100, 100)};
    entry t = make_generated_file("/with space", fill_kind::text, 20000, 9);
    t.mode = 0600;
    s.entries.push_back(t);
    s.entries.push_back(make_symlink("/link", "etc/motd"));
    s.entries.push_back(make_hardlink("/motd2", "/etc/motd"));
    entry sda = make_device("/sda", true, 8, 1);
    sda.mode = 0644;
    s.entries.push_back(sda);
    // The description writes this device as rdev=0x103, which is major 1 and minor 3 (1 * 256 +
    // 3); /sda above uses major= and minor= instead, so both spellings are covered.
    entry null = make_device("/null", false, 1, 3);
    null.mode = 0666;
    s.entries.push_back(null);
    entry pipe = make_fifo("/pipe");
    s.entries.push_back(pipe);
    entry sock = make_socket("/sock");
    sock.mode = 0777;
    s.entries.push_back(sock);
    return s;
}

}  // namespace

TEST(Description, MakesTheSameImageAsTheRecords) {
    // EXPECT_TRUE over == rather than EXPECT_EQ: a mismatch then fails without printing two binary
    // images.
    EXPECT_TRUE(make_image(parse_description(description)) == make_image(same_by_hand()));
}

TEST(Description, DamageStatementsAndAttributes) {
    // The prefix of a dotted attribute picks the list it lands in: inode., dirent. and header.
    // name a field, block.N a size word. These checks stop at the parsed records and build no
    // image, so the values need not fit together.
    image_spec s = parse_description(
        "file /f data=xyz inode.fragment=7 dirent.type=3 block.0=0x1000010\n"
        "dir / header.count=9\n"
        "super inode_count=0xFFFFFFFF flags=0x04\n"
        "fragment 2 size=5 start_block=6\n"
        "metablock directory 1 0x2001\n"
        "patch 16 00ff\n"
        "flip 3 0x80\n"
        "truncate 77\n"
        "option no_fragments no_sparse uncompressed_inodes uncompressed_data uncompressed_fragments\n"
        "option extended keep_order exportable duplicates_removed\n");
    // Entries keep the order of their statements: /f is entry 0 and the root, described second, is
    // entry 1. The assertion stops the test before a short list is indexed.
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[1].header_fields.at(0).field, "count");
    EXPECT_EQ(s.entries[1].header_fields.at(0).value, 9u);
    const entry& f = s.entries[0];
    EXPECT_EQ(f.inode_fields.at(0).field, "fragment");
    EXPECT_EQ(f.inode_fields.at(0).value, 7u);
    EXPECT_EQ(f.dirent_fields.at(0).field, "type");
    EXPECT_EQ(f.block_words.at(0), (std::pair<uint32_t, uint32_t>(0, 0x1000010)));
    EXPECT_EQ(s.dmg.superblock.size(), 2u);
    EXPECT_EQ(s.dmg.superblock[0].value, 0xFFFFFFFFu);
    // One fragment statement with two fields makes two damage records, in the order written, just
    // as the super statement does above.
    EXPECT_EQ(s.dmg.fragments.size(), 2u);
    EXPECT_EQ(s.dmg.fragments[1].field, "start_block");
    EXPECT_EQ(s.dmg.metablocks.at(0).table, table_kind::directory);
    EXPECT_EQ(s.dmg.metablocks.at(0).word, 0x2001);
    // The length is given because the first byte is NUL; without it the expected string would be
    // empty.
    EXPECT_EQ(s.dmg.patches.at(0).bytes, std::string("\0\xff", 2));
    EXPECT_EQ(s.dmg.flips.at(0).mask, 0x80);
    EXPECT_EQ(*s.dmg.truncate_to, 77u);
    const options& o = s.opts;
    EXPECT_TRUE(!o.fragments && !o.sparse && o.uncompressed_inodes && o.uncompressed_data && o.uncompressed_fragments &&
                o.extended_inodes && o.keep_order && o.exportable && o.duplicates_removed);
}

// nest and repeat stand for the entries they generate; dirlink is a hard
// link that may name a directory.
TEST(Description, GeneratorsAndDirectoryLinks) {
    image_spec s = parse_description("nest /top count=3 name=n mode=0700\n"
                                     "repeat 3 file /r/f%d data=\"%d-%d\"\n"
                                     "dirlink /top/n/n/n/up target=/top/n/n/n\n");
    // One entry from nest, three from repeat and one from dirlink. nest records just its deepest
    // directory, /top/n/n/n, and leaves the levels above it out of the entries.
    ASSERT_EQ(s.entries.size(), 5u);
    EXPECT_EQ(s.entries[0].path, "/top/n/n/n");
    EXPECT_EQ(s.entries[0].type, entry_type::directory);
    EXPECT_EQ(s.entries[0].mode, 0700u);
    for (int k = 0; k < 3; k++) {
        // repeat counts from 0 and puts the same number in place of each %d of the statement, so
        // the third file is /r/f2 holding "2-2".
        EXPECT_EQ(s.entries[1 + k].path, "/r/f" + std::to_string(k));
        EXPECT_EQ(s.entries[1 + k].data.bytes, std::to_string(k) + "-" + std::to_string(k));
    }
    EXPECT_EQ(s.entries[4].type, entry_type::hardlink);
    EXPECT_TRUE(s.entries[4].directory_link);

    // The link's listing entry holds the inode position of its directory,
    // also of one written after the listing (here the directory itself).
    layout where;
    // Only the layout is needed here, so the image itself is dropped. The link has no inode of its
    // own: its block, offset and type code must all equal those of the directory it names.
    make_image(s, &where);
    const entry_layout* link = where.find("/top/n/n/n/up");
    const entry_layout* top = where.find("/top/n/n/n");
    ASSERT_TRUE(link && top);
    EXPECT_EQ(link->inode_block, top->inode_block);
    EXPECT_EQ(link->inode_offset, top->inode_offset);
    EXPECT_EQ(link->type_code, top->type_code);

    // Added after the same spec has built without error, so the bad link is what makes this call
    // throw. Its target exists but is a regular file.
    s.entries.push_back(make_dirlink("/r/bad", "/r/f0"));
    EXPECT_THROW(make_image(s), std::runtime_error);  // names no directory
}

// The settings of firmware variants; every compression word names its own
// compressor, in the description and for testimg gen alike.
TEST(Description, FirmwareVariantSettings) {
    // The minor version is read as a whole number, 76, not as decimal digits of a fraction. The
    // doubled backslash in magic leaves \x00 for the parser to decode, which gives four characters
    // with a NUL among them.
    image_spec s = parse_description("version 2.76\n"
                                     "order big\n"
                                     "compression lzma-raw\n"
                                     "data_compression lzma-5byte\n"
                                     "lzma_properties 0x40\n"
                                     "lzma_dictionary 65536\n"
                                     "length_words little\n"
                                     "magic \"sh\\x00q\"\n"
                                     "option no_end_marker\n");
    EXPECT_EQ(s.major, 2);
    EXPECT_EQ(s.minor, 76);
    const options& o = s.opts;
    EXPECT_TRUE(o.compression == compressor::lzma_raw);
    EXPECT_TRUE(o.data_compression == compressor::lzma_5byte);
    EXPECT_EQ(o.lzma_properties, 0x40);
    EXPECT_EQ(o.lzma_dictionary, 65536u);
    EXPECT_EQ(s.order, byte_order::big);
    EXPECT_TRUE(o.length_words == byte_order::little);
    EXPECT_EQ(o.magic, std::string("sh\0q", 4));
    EXPECT_FALSE(o.end_marker);
    // Unset, they take the defaults.
    const options d = parse_description("compression lzma\n").opts;
    // Settings left out stay empty instead of taking some value, so "not given" can be told from
    // any setting a description could make. The LZMA properties byte is different: it has a real
    // default.
    EXPECT_TRUE(!d.data_compression && !d.lzma_dictionary && !d.length_words && d.magic.empty() && d.end_marker);
    EXPECT_EQ(d.lzma_properties, 0x5d);

    const std::pair<const char*, compressor> words[] = {
        {"gzip", compressor::gzip}, {"lzma", compressor::lzma}, {"lzo", compressor::lzo},
        {"xz", compressor::xz}, {"lz4", compressor::lz4}, {"zstd", compressor::zstd},
        {"mixed", compressor::mixed}, {"lzma-raw", compressor::lzma_raw}, {"lzma-5byte", compressor::lzma_5byte}};
    // An unknown word gives an empty result, which equals no compressor, so a missing name fails
    // here too.
    for (auto [word, kind] : words) EXPECT_TRUE(compressor_named(word) == kind) << word;
    // The words use hyphens where the enumerators have underscores; the enumerator's spelling is
    // not accepted.
    EXPECT_FALSE(compressor_named("lzma_raw"));
}

TEST(Description, MistakesNameTheirLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"dir /a\nfrob /b\n", "line 2: unknown statement 'frob'"},
        {"file /a colour=red\n", "line 1: unknown attribute 'colour'"},
        {"file /a mode=08\n", "line 1: '08' is not a number"},
        {"file /a data=\"open\n", "line 1: unterminated quote"},
        {"file /a data=\"\\q\"\n", "line 1: unknown escape \\q"},
        {"\n\nsymlink /l\n", "line 3: symlink needs target="},
        {"version 3\n", "line 1: version is MAJOR.MINOR"},
        {"order middle\n", "line 1: order is little or big"},
        {"option fast\n", "line 1: unknown option 'fast'"},
        {"file /a fill=noise size=3\n", "line 1: unknown fill 'noise'"},
        {"file /a hex=abc\n", "line 1: odd number of hex digits"},
        {"metablock heap 0 1\n", "line 1: unknown table 'heap'"},
        {"truncate\n", "line 1: truncate takes 1 value(s)"},
        {"nest /a\n", "line 1: nest takes a path and count=N"},
        {"nest /a count=0\n", "line 1: nest needs count=N above 0"},
        {"nest /a count=2 name=x/y\n", "line 1: nest name= is one component"},
        {"repeat 2\n", "line 1: repeat takes a count and a statement"},
        {"repeat 2 repeat 2 dir /a\n", "line 1: repeat does not nest"},
        {"repeat 2 dir /a%d colour=red\n", "line 1: unknown attribute 'colour'"},
        {"dirlink /l\n", "line 1: dirlink needs target="},
        {"compression lzma-6byte\n", "line 1: unknown compression 'lzma-6byte'"},
        {"data_compression zip\n", "line 1: unknown compression 'zip'"},
        {"lzma_properties 225\n", "line 1: lzma_properties is 0 to 224"},
        {"lzma_dictionary 0x100000000\n", "line 1: lzma_dictionary is a 32-bit number"},
        {"length_words middle\n", "line 1: length_words is little or big"},
        {"magic abc\n", "line 1: magic takes exactly 4 characters"},
        {"magic hsqsh\n", "line 1: magic takes exactly 4 characters"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_description(text);
            // Reached when nothing was thrown. It records the failure and lets the loop go on, so
            // one run shows every description that was wrongly accepted.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so the line prefix and the wording are both fixed;
            // rewording an error in the parser means changing its row above.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(Command, WritesTheDescribedImage) {
    kit_test::temp_dir dir;
    kit_test::write_file(dir / "desc", description);
    // Success is silent: status 0 and nothing on either output stream.
    auto r = kit_test::run({TESTIMG_BIN, dir / "desc", dir / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string expected = make_image(same_by_hand());
    EXPECT_TRUE(kit_test::read_file(dir / "img") == expected);

    // With "-" the description comes from standard input, passed as run's second argument, and
    // must give the same bytes as the one read from a file.
    r = kit_test::run({TESTIMG_BIN, "-", dir / "img2"}, description);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(kit_test::read_file(dir / "img2") == expected);
}

// Status 1 reports a request that could not be carried out, status 2 a command line of the wrong
// shape, which prints the usage text. Each message starts with the program's name.
TEST(Command, ReportsMistakesAndUsage) {
    kit_test::temp_dir dir;
    auto r = kit_test::run({TESTIMG_BIN, "-", dir / "img"}, "dir /a\nfrob\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "testimg: line 2: unknown statement 'frob'\n");
    // This description parses; the mistake shows when the link is resolved against the other
    // entries, so the message names the path and not a line.
    r = kit_test::run({TESTIMG_BIN, "-", dir / "img"}, "hardlink /a target=/b\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "testimg: hard link '/a' names a missing entry\n");
    r = kit_test::run({TESTIMG_BIN, dir / "missing", dir / "img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "testimg: cannot open " + (dir / "missing") + "\n");
    r = kit_test::run({TESTIMG_BIN, "only-one"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: testimg DESCRIPTION OUTPUT\n       testimg gen OUTPUT [NAME=VALUE...]\n");
    r = kit_test::run({TESTIMG_BIN, "gen", dir / "img", "speed=9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "testimg: unknown setting 'speed'\n");
}

TEST(Command, GeneratorMakesTheContentsItPromises) {
    kit_test::temp_dir dir;
    for (const char* order : {"little", "big"}) {
        auto r = kit_test::run({TESTIMG_BIN, "gen", dir / "img", "version=3.0", std::string("order=") + order,
                                "block_size=64K", "files=3", "file_size=300000", "small_files=40", "small_size=1500",
                                "dirs=4", "fill=mixed", "seed=3"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The same settings as records, to learn which paths and contents to expect. The byte
        // order is left out because only file contents are compared, not image bytes. fill is left
        // out too, so the contents agree only while the default matches fill=mixed.
        synthetic_spec s;
        s.major = 3;
        s.minor = 0;
        s.block_size = 65536;
        s.files = 3;
        s.file_size = 300000;
        s.small_files = 40;
        s.small_size = 1500;
        s.dirs = 4;
        s.seed = 3;
        image_spec spec = synthetic_image(s);
        std::string img = kit_test::read_file(dir / "img");
        image_check::found_image f = image_check::read_image(img);
        // The root, 4 directories, 3 big files and 40 small ones: 48 entries.
        EXPECT_EQ(f.entries.size(), 1u + 4 + 3 + 40);
        // The big files must stay out of the fragments for this to hold: each leaves a tail of
        // 300000 - 4 * 65536 = 37856 bytes, and the small files already take 60000 of the block's
        // 65536.
        EXPECT_EQ(f.fragment_count, 1u);  // 40 files of 1500 bytes fit one 64 KiB block
        for (const auto& e : spec.entries) {
            if (e.type == entry_type::file) {
                EXPECT_TRUE(f.entries.at(e.path).contents == file_bytes(e.data)) << e.path;
            }
        }
    }
}

// A benchmark's 3.1 image of raw LZMA blocks: gen makes the image the
// spec describes.
TEST(Command, GeneratorTakesTheLzmaFramings) {
    if (!compressor_built(compressor::lzma_raw)) GTEST_SKIP() << "built without liblzma";
    kit_test::temp_dir dir;
    // The first element spells out std::pair so that the list has an element type; the second then
    // takes it from there.
    for (auto [word, kind] : {std::pair{"lzma-raw", compressor::lzma_raw}, {"lzma-5byte", compressor::lzma_5byte}}) {
        auto r = kit_test::run({TESTIMG_BIN, "gen", dir / "img", "version=3.1", std::string("compression=") + word,
                                "files=2", "file_size=200K", "small_files=3", "small_size=100"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Only some settings are given on each side, and version=3.1 only to the command.
        // Comparing whole images therefore also checks that the command and synthetic_spec agree
        // on the defaults for the rest, such as seed, byte order and block size.
        synthetic_spec s;
        s.files = 2;
        s.file_size = 200 << 10;
        s.small_files = 3;
        s.small_size = 100;
        s.compression = kind;
        EXPECT_TRUE(kit_test::read_file(dir / "img") == make_image(synthetic_image(s))) << word;
    }
    // The same unknown word as in a description, but from the command line, so the message has no
    // line number.
    auto r = kit_test::run({TESTIMG_BIN, "gen", dir / "img", "compression=lzma-6byte"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "testimg: unknown compression 'lzma-6byte'\n");
}

TEST(Generator, MixedContentsCompressDifferentlyBlockByBlock) {
    content c;
    c.fill = fill_kind::mixed;
    // 64 regions of 32768 bytes, the step at which the loop below cuts the contents. With this
    // many, each kind is expected to turn up at least once; how often does not matter.
    c.size = 64 * 32768;
    c.seed = 11;
    std::string all = file_bytes(c);
    int zero = 0, random = 0, text = 0;
    for (size_t at = 0; at < all.size(); at += 32768) {
        std::string region = all.substr(at, 32768);
        // A region is zero only if all of it is, and text if it holds the word "firmware".
        // Whatever is left counts as random, so the order of the tests matters.
        if (region == std::string(32768, '\0')) zero++;
        else if (region.find("firmware") != std::string::npos) text++;
        else random++;
    }
    EXPECT_GT(zero, 0);
    EXPECT_GT(random, 0);
    EXPECT_GT(text, 0);
    // Any range is the same bytes as in the whole.
    std::string part;
    // The start, two offsets inside a region, and 32767, where the range takes the last byte of
    // the first region and 4999 bytes of the second. `part` is reused between rounds, so
    // content_range has to replace what it holds, not append to it.
    for (uint64_t off : {0ull, 4095ull, 100000ull, 32767ull}) {
        content_range(c, off, 5000, part);
        EXPECT_TRUE(part == all.substr(off, 5000)) << off;
    }
}
