// Images in the variants that firmware uses, recognised without options:
// LZMA blocks behind a 5-byte header or with no header (minor version 76),
// metadata length words in the other byte order, altered magic numbers, and
// combinations of them. Each is extracted and listed as its standard twin
// would be, reported by -stat and -scan, found inside a larger file, and a
// damaged block of each framing is reported by the framing's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "test_e2e_extract_tree.h"

namespace {

constexpr uint32_t mkfs = 1600000000;

const char* const tree = R"(
block_size 4096
mkfs_time 1600000000
dir / mode=0755 mtime=1500000000
dir /etc mode=0750 uid=1000 gid=100 mtime=1500000100
file /etc/motd data="hello from a variant image\n" mtime=1500000200
dir /bin mode=0755 mtime=1500000250
file /bin/tool fill=mixed size=12388 seed=9 mode=0755 mtime=1500000300
file /big fill=text size=20000 seed=2 mtime=1500000400
file /zeros fill=zeros size=9000 mtime=1500000500
file /empty data="" mtime=1500000600
symlink /sbin target=bin mtime=1500000700
dir /run mode=0755 mtime=1500000750
fifo /run/pipe mode=0600 mtime=1500000800
)";

struct variant {
    const char* name;
    const char* settings;    // the variant's lines of the description
    const char* stat_lines;  // what -stat says after its first line
    const char* scan_note;   // what ends the -scan line
};

const variant variants[] = {
    {"v3_76_little", "version 3.76\ncompression lzma-raw\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    {"v3_76_big", "version 3.76\norder big\ncompression lzma-raw\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    {"v2_76_little", "version 2.76\ncompression lzma-raw\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    {"v2_76_big", "version 2.76\norder big\ncompression lzma-raw\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    // The same framing where the version number does not announce it.
    {"v3_1_raw_big", "version 3.1\norder big\ncompression lzma-raw\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    {"v3_0_5byte_no_end_marker", "version 3.0\ncompression lzma-5byte\noption no_end_marker\n",
     "Blocks are LZMA streams with a 5-byte header (lc 3, lp 0, pb 2)\n", ", LZMA blocks with a 5-byte header"},
    // zlib metadata, data blocks behind a 5-byte header that simply stop:
    // nothing in the superblock or the metadata shows it.
    {"v2_0_big_5byte_data", "version 2.0\norder big\ndata_compression lzma-5byte\noption no_end_marker no_fragments\n",
     "", ""},
    {"v4_lzma_5byte", "version 4.0\ncompression lzma-5byte\nlzma_properties 0x6d\nlzma_dictionary 0x800000\n",
     "Blocks are LZMA streams with a 5-byte header (lc 1, lp 2, pb 2)\n", ", LZMA blocks with a 5-byte header"},
    {"v4_gzip_named_raw_blocks", "version 4.0\ncompression lzma-raw\nsuper compression=1\n",
     "Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n", ", raw LZMA blocks"},
    {"v4_big_little_length_words", "version 4.0\norder big\ncompression xz\nlength_words little\n",
     "Metadata length words are little-endian\n", ", little-endian length words"},
    {"v4_little_big_length_words", "version 4.0\ncompression gzip\nlength_words big\n",
     "Metadata length words are big-endian\n", ", big-endian length words"},
    {"v3_1_big_little_length_words", "version 3.1\norder big\nlength_words little\noption check_data\n",
     "Metadata length words are little-endian\n", ", little-endian length words"},
    {"magic_shsq", "version 3.1\nmagic shsq\n", "Magic number is \"shsq\", not \"hsqs\"\n", ", magic shsq"},
    {"magic_qshs", "version 3.1\norder big\nmagic qshs\n", "Magic number is \"qshs\", not \"sqsh\"\n", ", magic qshs"},
    {"magic_zlqs", "version 3.1\nmagic zlqs\n", "Magic number is \"zlqs\", not \"hsqs\"\n", ", magic zlqs"},
    {"magic_sqlz", "version 3.0\norder big\nmagic sqlz\n", "Magic number is \"sqlz\", not \"sqsh\"\n", ", magic sqlz"},
    {"magic_hsqt", "version 2.1\nmagic hsqt\n", "Magic number is \"hsqt\", not \"hsqs\"\n", ", magic hsqt"},
    {"magic_tqsh", "version 4.0\norder big\nmagic tqsh\n", "Magic number is \"tqsh\", not \"sqsh\"\n", ", magic tqsh"},
    {"magic_qshs_5byte", "version 3.1\norder big\nmagic qshs\ncompression lzma-5byte\n",
     "Magic number is \"qshs\", not \"sqsh\"\nBlocks are LZMA streams with a 5-byte header (lc 3, lp 0, pb 2)\n",
     ", magic qshs, LZMA blocks with a 5-byte header"},
    // Standard images are never taken for a variant.
    {"standard_v4_big", "version 4.0\norder big\ncompression xz\n", "", ""},
    {"standard_v3_lzma", "version 3.1\ncompression lzma\n", "", ""},
    {"standard_v1_big", "version 1.0\norder big\n", "", ""},
};

testimg::image_spec spec_of(const variant& v) { return testimg::parse_description(std::string(v.settings) + tree); }

bool big(const testimg::image_spec& spec) { return spec.order == testimg::byte_order::big; }

// Versions 1 and 2 store no times for links, devices and fifos: they come
// out with the image's creation time.
testimg::image_spec as_extracted(const testimg::image_spec& spec) {
    testimg::image_spec out = spec;
    if (spec.major <= 2)
        for (testimg::entry& e : out.entries)
            if (e.type != testimg::entry_type::directory && e.type != testimg::entry_type::file) e.mtime = mkfs;
    return out;
}

const char* compression_name(const testimg::image_spec& spec, const std::string& settings) {
    if (spec.major != 4) return nullptr;
    if (settings.find("super compression=1") != std::string::npos) return "gzip";
    switch (spec.opts.compression) {
    case testimg::compressor::gzip: return "gzip";
    case testimg::compressor::xz: return "xz";
    default: return "lzma";
    }
}

bool buildable(const testimg::image_spec& spec) {
    return testimg::compressor_built(spec.opts.compression) &&
           (!spec.opts.data_compression || testimg::compressor_built(*spec.opts.data_compression));
}

class Variants : public ::testing::TestWithParam<variant> {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        spec = spec_of(GetParam());
        if (!buildable(spec)) GTEST_SKIP() << "the writer lacks a compressor";
        image = tmp / "img";
        testimg::write_image(spec, image, &where);
        notice = e2e::endian_notice(spec.order, image);
    }
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    testimg::layout where;
    std::string image, notice;
};

TEST_P(Variants, ExtractsEveryEntry) {
    if (!e2e::is_root()) GTEST_SKIP() << "needs the superuser";
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notice);
    EXPECT_EQ(r.out, "Parallel depack: Using 2 processors\n" + e2e::to_write(spec, e2e::hard_links::copied) +
                         e2e::summary(spec, e2e::hard_links::copied));
    e2e::check_tree(as_extracted(spec), dest, true);
}

TEST_P(Variants, ListsAndReports) {
    auto r = kit_test::run({DEPACK_BIN, "-p", "1", "-lls", image}, "", tmp.path());
    EXPECT_EQ(r.status, 0);
    std::string listing = "Parallel depack: Using 1 processor\n" + e2e::to_write(spec, e2e::hard_links::copied);
    e2e::expect_lines(as_extracted(spec), where, "/", "squashfs-root", listing);
    EXPECT_EQ(r.out, listing);
    EXPECT_EQ(r.err, notice);

    auto s = e2e::depack({"-stat", image});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, notice);
    std::string first = "Found a valid " + std::string(big(spec) ? "big" : "little") + " endian SQUASHFS " +
                        std::to_string(spec.major) + ":" + std::to_string(spec.minor) + " superblock on " + image +
                        ".\n";
    ASSERT_EQ(s.out.compare(0, first.size(), first), 0) << s.out;
    size_t report = s.out.find("Creation or last append time");
    ASSERT_NE(report, std::string::npos);
    EXPECT_EQ(s.out.substr(first.size(), report - first.size()), GetParam().stat_lines);
}

// Inside a larger file: -scan names the variant, -offset auto reads it.
TEST_P(Variants, FoundInsideAFirmwareFile) {
    std::string firmware = tmp / "firmware.bin";
    kit_test::write_file(firmware, std::string(777, '\x5a') + kit_test::read_file(image) + std::string(100, '\0'));
    auto r = e2e::depack({"-scan", firmware});
    EXPECT_EQ(r.status, 0);
    const char* compressor = compression_name(spec, GetParam().settings);
    EXPECT_EQ(r.out, "offset 777 (0x309): " + std::string(big(spec) ? "big" : "little") + " endian squashfs " +
                         std::to_string(spec.major) + "." + std::to_string(spec.minor) +
                         (compressor ? std::string(", ") + compressor + " compressed" : "") + ", " +
                         std::to_string(where.bytes_used) + " bytes used, " + std::to_string(where.inode_count) +
                         " inodes" + GetParam().scan_note + "\n");

    auto l = kit_test::run({DEPACK_BIN, "-p", "1", "-o", "auto", "-lls", firmware}, "", tmp.path());
    EXPECT_EQ(l.status, 0);
    std::string listing = "Parallel depack: Using 1 processor\n" + e2e::to_write(spec, e2e::hard_links::copied);
    e2e::expect_lines(as_extracted(spec), where, "/", "squashfs-root", listing);
    EXPECT_EQ(l.out, listing);
    EXPECT_EQ(l.err, "Found a squashfs image at offset 777 (0x309)\n" + e2e::endian_notice(spec.order, firmware));
}

INSTANTIATE_TEST_SUITE_P(Firmware, Variants, ::testing::ValuesIn(variants),
                         [](const testing::TestParamInfo<variant>& param) { return std::string(param.param.name); });

// An empty file system (a root directory with an empty listing, no
// directory block at all) extracts to its root directory, in every version
// and byte order.
TEST(EmptyFilesystem, RootIsCreatedAndListed) {
    for (const char* version : {"1.0", "2.0", "2.1", "3.0", "3.1", "3.76", "4.0"})
        for (const char* order : {"little", "big"}) {
            SCOPED_TRACE(std::string(version) + " " + order);
            kit_test::temp_dir tmp;
            std::string image = tmp / "img";
            testimg::image_spec spec = testimg::parse_description(
                std::string("version ") + version + "\norder " + order + "\nmkfs_time 1600000000\n" +
                "dir / mode=0700 mtime=1500000000\n");
            testimg::layout where;
            testimg::write_image(spec, image, &where);
            std::string notice = e2e::endian_notice(spec.order, image);

            std::string dest = tmp / "out";
            auto r = e2e::depack({"-n", "-d", dest, image});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, notice);
            EXPECT_NE(r.out.find("0 inodes (0 blocks) to write\n\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(e2e::summary(0, 1, 0, 0, 0)), std::string::npos) << r.out;
            struct stat st;
            ASSERT_EQ(stat(dest.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_mtime, 1500000000);
            EXPECT_EQ(e2e::count_entries(dest), 0);

            auto l = kit_test::run({DEPACK_BIN, "-p", "1", "-lls", image}, "", tmp.path());
            EXPECT_EQ(l.status, 0);
            std::string listing = "Parallel depack: Using 1 processor\n0 inodes (0 blocks) to write\n\n";
            e2e::expect_lines(spec, where, "/", "squashfs-root", listing);
            EXPECT_EQ(l.out, listing);
        }
}

// A block that no framing decodes is reported once, by the framing that
// was tried (the image's own where that was tried), and its file skipped.
TEST(VariantDamage, ADataBlockCutShortNamesItsFraming) {
    struct damage_case {
        const char* settings;
        std::string message;
    };
    const damage_case cases[] = {
        {"version 3.76\ncompression lzma-raw\n", "lzma-raw::uncompress failed, damaged block\n"},
        {"version 3.1\norder big\ncompression lzma-raw\n", "lzma-raw::uncompress failed, damaged block\n"},
        {"version 3.1\ncompression lzma-5byte\noption no_end_marker\n", "lzma-5byte::uncompress failed, damaged block\n"},
        {"version 4.0\ncompression lzma-5byte\n", "lzma-5byte::uncompress failed, damaged block\n"},
        {"version 3.1\ncompression lzma\n", "lzma::uncompress failed, damaged block\n"},
        {"version 3.1\n", "zlib::uncompress failed, unknown error -3\n"},
        {"version 4.0\norder big\ncompression gzip\n", "zlib::uncompress failed, unknown error -3\n"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.settings);
        kit_test::temp_dir tmp;
        testimg::image_spec spec = testimg::parse_description(
            std::string(c.settings) +
            "block_size 4096\noption no_fragments\nfile /bad fill=text size=4096 seed=1\nfile /good fill=text size=9000 seed=2\n");
        if (!buildable(spec)) continue;
        std::string image = tmp / "img";
        testimg::layout where;
        testimg::write_image(spec, image, &where);
        // Half the stored bytes: every framing runs out before the block's end.
        uint32_t word = where.find("/bad")->block_words.at(0);
        spec.entries[0].block_words = {{0, (word & 0xFFFFFF) / 2}};
        testimg::write_image(spec, image);

        std::string dest = tmp / "out";
        auto r = e2e::depack({"-n", "-p", "1", "-d", dest, image});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, e2e::endian_notice(spec.order, image) + c.message + "Failed to write " +
                             dest + "/bad, skipping\n");
        EXPECT_FALSE(kit_test::file_exists(dest + "/bad"));
        EXPECT_EQ(kit_test::read_file(dest + "/good"), testimg::file_bytes(spec.entries[1].data));
    }
}

// A raw stream whose sixth byte is 0 passes the 5-byte header's first
// test; its second to fifth bytes are no dictionary size an encoder writes,
// so it is decoded as the raw stream it is (as the 5-byte header's
// properties, it decoded to 50 wrong bytes without a word).
TEST(VariantFraming, ARawStreamIsNotTakenForA5ByteHeader) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(
        "version 3.1\ncompression lzma-raw\nblock_size 8192\noption no_fragments\n"
        "file /f hex=68590600046669666f3205000000000000000000000000000000000000000000000000000000000000000000000000000000\n");
    if (!buildable(spec)) GTEST_SKIP() << "the writer lacks lzma";
    std::string image = tmp / "img";
    testimg::layout where;
    testimg::write_image(spec, image, &where);
    const testimg::entry_layout* f = where.find("/f");
    ASSERT_NE(f, nullptr);
    std::string stored = kit_test::read_file(image).substr(f->data_start, 6);
    ASSERT_EQ(stored[0], 0);
    ASSERT_EQ(stored[5], 0) << "the stream must pass the 5-byte header's first test";
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-d", dest, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kit_test::read_file(dest + "/f"), testimg::file_bytes(spec.entries.back().data));
}

// Inode blocks whose length words read alike in both orders (0x8080: 128
// bytes stored) leave the order undecided; the directory table decides it.
TEST(VariantFraming, LengthWordsThatReadAlikeAreDecidedByTheDirectoryTable) {
    kit_test::temp_dir tmp;
    for (const char* order : {"big", "little"}) {
        testimg::image_spec spec = testimg::parse_description(
            std::string("version 3.1\nlength_words ") + order +
            "\nblock_size 4096\noption uncompressed_inodes\n"
            "file /a fill=random size=4096 seed=1\nfile /b data=\"\"\nfile /c data=\"\"\n");
        std::string image = tmp / "img";
        testimg::layout where;
        testimg::write_image(spec, image, &where);
        std::string dest = tmp / (std::string("out-") + order);
        auto r = e2e::depack({"-n", "-d", dest, image});
        EXPECT_EQ(r.status, 0) << order;
        EXPECT_EQ(r.err, e2e::endian_notice(spec.order, image)) << order;
        EXPECT_EQ(kit_test::read_file(dest + "/a"), testimg::file_bytes(spec.entries[0].data)) << order;
    }
}

// A damaged metadata block of a raw LZMA image stops the run with the
// framing's message before the fatal one; -stat still reads the superblock.
TEST(VariantDamage, AnInodeBlockThatNoFramingDecodesStopsTheRun) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(std::string("version 3.76\ncompression lzma-raw\n") + tree);
    if (!buildable(spec)) GTEST_SKIP() << "the writer lacks lzma";
    std::string image = tmp / "img";
    testimg::layout where;
    testimg::write_image(spec, image, &where);
    // The stream's first byte, always 0 in a raw stream, made 0xff.
    spec.dmg.flips.push_back({where.inode_table_start + 2, 0xff});
    testimg::write_image(spec, image);

    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-d", dest, image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lzma-raw::uncompress failed, damaged block\n"
                                        "FATAL ERROR aborting: uncompress_inode_table: failed to read block\n");
    auto s = e2e::depack({"-stat", image});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("Blocks are raw LZMA streams (lc 3, lp 0, pb 2)\n"), std::string::npos);
}

}  // namespace
