// Images inside a larger file: plausible superblocks of every version, the
// search of a file in pieces, and reading an image at an offset.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_format_util.h"
#include "testimg.h"

using namespace fmt_test;

namespace {

struct version {
    int major, minor;
    testimg::byte_order order;
};

const version every_version[] = {
    {1, 0, testimg::byte_order::little}, {1, 0, testimg::byte_order::big},
    {2, 0, testimg::byte_order::little}, {2, 0, testimg::byte_order::big},
    {2, 1, testimg::byte_order::little}, {2, 1, testimg::byte_order::big},
    {3, 0, testimg::byte_order::little}, {3, 0, testimg::byte_order::big},
    {3, 1, testimg::byte_order::little}, {3, 1, testimg::byte_order::big},
};

std::string label(const version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) +
           (v.order == testimg::byte_order::big ? " big" : " little");
}

testimg::image_spec small_spec(const version& v) {
    testimg::image_spec spec;
    spec.major = v.major;
    spec.minor = v.minor;
    spec.order = v.order;
    spec.opts.block_size = 4096;
    spec.entries.push_back(testimg::make_dir("/etc"));
    spec.entries.push_back(testimg::make_file("/etc/motd", "hello\n"));
    spec.entries.push_back(testimg::make_file("/data", std::string(9000, 'd')));
    return spec;
}

super_fault judge(const std::string& image, uint64_t rest, found_super* found) {
    return plausible_super(reinterpret_cast<const unsigned char*>(image.data()), image.size(), rest, found);
}

TEST(PlausibleSuper, AcceptsEveryVersionAndByteOrderOfOurWriter) {
    for (const version& v : every_version) {
        SCOPED_TRACE(label(v));
        testimg::layout where;
        std::string image = testimg::make_image(small_spec(v), &where);
        found_super found;
        ASSERT_EQ(judge(image, image.size(), &found), super_fault::none);
        EXPECT_EQ(found.big_endian, v.order == testimg::byte_order::big ? 1 : 0);
        EXPECT_EQ(found.major, unsigned(v.major));
        EXPECT_EQ(found.minor, unsigned(v.minor));
        EXPECT_EQ(found.compression, 0u);
        EXPECT_EQ(found.bytes_used, where.bytes_used);
        EXPECT_EQ(found.inode_count, where.inode_count);
        // The file may go on after the image.
        EXPECT_EQ(judge(image, image.size() + 12345, &found), super_fault::none);
    }
}

// A superblock field by its version-3 name: versions 1 and 2 keep their
// positions and size in 32-bit fields, and version 1 its block size in 16
// bits.
std::string field_of(int major, const std::string& name) {
    if (major < 3 && name != "block_size") return name + "_32";
    if (major == 1 && name == "block_size") return "block_size_16";
    return name;
}

TEST(PlausibleSuper, RefusesEachInconsistencyInEveryVersion) {
    struct fault_case {
        const char* what;
        std::function<void(testimg::image_spec&, const testimg::layout&)> damage;
        super_fault fault;
        int64_t rest_change = 0;  // file bytes after the superblock, against the image's size
        int only_major = 0;
    };
    auto set = [](testimg::image_spec& s, const std::string& name, uint64_t value) {
        s.dmg.superblock.push_back({field_of(s.major, name), value});
    };
    const fault_case cases[] = {
        {"bytes_used runs past the end of the file", nullptr, super_fault::bytes_used, -1},
        {"version 0.0", [&](auto& s, auto&) { s.dmg.superblock.push_back({"major", 0}); }, super_fault::version},
        {"version 5.0", [&](auto& s, auto&) { s.dmg.superblock.push_back({"major", 5}); }, super_fault::version},
        {"version 3.2", [&](auto& s, auto&) { s.dmg.superblock.push_back({"minor", 2}); }, super_fault::version,
         0, 3},
        {"block_log one too large",
         [&](auto& s, auto& w) { s.dmg.superblock.push_back({"block_log", w.block_log + 1u}); },
         super_fault::blocks},
        {"block size not a power of two", [&](auto& s, auto&) { set(s, "block_size", 4097); },
         super_fault::blocks},
        {"inode table inside the superblock", [&](auto& s, auto&) { set(s, "inode_table_start", 100); },
         super_fault::tables},
        {"directory table where the inode table is",
         [&](auto& s, auto& w) { set(s, "directory_table_start", w.inode_table_start); }, super_fault::tables},
        {"directory table past bytes_used",
         [&](auto& s, auto& w) { set(s, "directory_table_start", w.bytes_used + 1); }, super_fault::tables, 10},
        {"uid table before the directory table",
         [&](auto& s, auto& w) { set(s, "uid_start", w.inode_table_start); }, super_fault::tables},
        {"bytes_used ends before the uid table",
         [&](auto& s, auto& w) { set(s, "bytes_used", w.uid_start - 1); }, super_fault::tables},
        {"fragment index before the directory table",
         [&](auto& s, auto& w) {
             s.dmg.superblock.push_back({s.major == 2 ? "fragment_table_start_32" : "fragment_table_start",
                                         w.inode_table_start});
         },
         super_fault::tables},
    };
    for (const version& v : every_version) {
        for (const fault_case& c : cases) {
            if (c.only_major && c.only_major != v.major) continue;
            if (v.major == 1 && std::string(c.what).find("fragment") != std::string::npos) continue;
            SCOPED_TRACE(label(v) + ": " + c.what);
            testimg::image_spec spec = small_spec(v);
            testimg::layout where;
            testimg::make_image(spec, &where);
            if (c.damage) c.damage(spec, where);
            std::string image = testimg::make_image(spec);
            found_super found;
            EXPECT_EQ(judge(image, image.size() + c.rest_change, &found), c.fault);
        }
    }
}

TEST(PlausibleSuper, RefusesBlockSizesBelow4096) {
    version v{3, 1, testimg::byte_order::little};
    testimg::image_spec spec = small_spec(v);
    spec.opts.block_size = 2048;
    std::string image = testimg::make_image(spec);
    found_super found;
    EXPECT_EQ(judge(image, image.size(), &found), super_fault::blocks);
}

TEST(PlausibleSuper, NeedsTheMagicAndTheWholeSuperblock) {
    std::string image = testimg::make_image(small_spec({3, 1, testimg::byte_order::big}));
    found_super found;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(image.data());
    EXPECT_EQ(plausible_super(b, SQUASHFS_SUPER_BYTES - 1, image.size(), &found), super_fault::magic);
    EXPECT_EQ(plausible_super(b, 3, image.size(), &found), super_fault::magic);
    std::string other = image;
    other[3] = 'x';
    EXPECT_EQ(judge(other, other.size(), &found), super_fault::magic);
}

// A 4.0 superblock: every field a whole integer in the image's byte order.
struct super4 {
    uint64_t inode_count = 7, block_size = 131072, compression = 4, block_log = 17, major = 4, minor = 0;
    uint64_t bytes_used = 10000, id_table = 9000, xattr_table = ~0ull, inode_table = 5000;
    uint64_t directory_table = 7000, fragment_table = 8000, export_table = ~0ull;
};

bytes make_super4(const super4& s, int be) {
    bytes b(SQUASHFS_SUPER_BYTES_4, 0);
    put(b, 0, 0, 32, 0x73717368, be);
    put(b, 0, 32, 32, s.inode_count, be);
    put(b, 0, 96, 32, s.block_size, be);
    put(b, 0, 160, 16, s.compression, be);
    put(b, 0, 176, 16, s.block_log, be);
    put(b, 0, 224, 16, s.major, be);
    put(b, 0, 240, 16, s.minor, be);
    put(b, 0, 320, 64, s.bytes_used, be);
    put(b, 0, 384, 64, s.id_table, be);
    put(b, 0, 448, 64, s.xattr_table, be);
    put(b, 0, 512, 64, s.inode_table, be);
    put(b, 0, 576, 64, s.directory_table, be);
    put(b, 0, 640, 64, s.fragment_table, be);
    put(b, 0, 704, 64, s.export_table, be);
    return b;
}

TEST(PlausibleSuper, Version4InEitherByteOrder) {
    struct case4 {
        const char* what;
        void (*change)(super4&);
        super_fault fault;
    };
    const case4 cases[] = {
        {"as made", [](super4&) {}, super_fault::none},
        {"every table present",
         [](super4& s) {
             s.xattr_table = 9500;
             s.export_table = 8500;
         },
         super_fault::none},
        {"no fragment table", [](super4& s) { s.fragment_table = ~0ull; }, super_fault::none},
        {"zstd", [](super4& s) { s.compression = 6; }, super_fault::none},
        {"version 4.1", [](super4& s) { s.minor = 1; }, super_fault::version},
        {"compression 0", [](super4& s) { s.compression = 0; }, super_fault::version},
        {"compression 7", [](super4& s) { s.compression = 7; }, super_fault::version},
        {"block_log disagrees", [](super4& s) { s.block_log = 16; }, super_fault::blocks},
        {"block size 2 MiB", [](super4& s) { s.block_size = 2u << 20, s.block_log = 21; }, super_fault::blocks},
        {"bytes_used past the file", [](super4& s) { s.bytes_used = 10001; }, super_fault::bytes_used},
        {"inode table inside the superblock", [](super4& s) { s.inode_table = 95; }, super_fault::tables},
        {"xattr table before the directory table", [](super4& s) { s.xattr_table = 6000; }, super_fault::tables},
        {"export table past bytes_used", [](super4& s) { s.export_table = 10001; }, super_fault::tables},
        {"id table before the directory table", [](super4& s) { s.id_table = 100; }, super_fault::tables},
    };
    for (int be : {0, 1}) {
        for (const case4& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (be ? " big" : " little"));
            super4 s;
            c.change(s);
            bytes b = make_super4(s, be);
            found_super found;
            ASSERT_EQ(plausible_super(b.data(), b.size(), 10000, &found), c.fault);
            if (c.fault != super_fault::none) continue;
            EXPECT_EQ(found.big_endian, be);
            EXPECT_EQ(found.major, 4u);
            EXPECT_EQ(found.minor, 0u);
            EXPECT_EQ(found.compression, s.compression);
            EXPECT_EQ(found.bytes_used, 10000u);
            EXPECT_EQ(found.inode_count, 7u);
        }
        bytes b = make_super4(super4{}, be);
        found_super found;
        EXPECT_EQ(plausible_super(b.data(), b.size() - 1, 10000, &found), super_fault::magic);
    }
}

TEST(PlausibleSuper, CompressionNames) {
    const char* names[] = {nullptr, "gzip", "lzma", "lzo", "xz", "lz4", "zstd", nullptr};
    for (unsigned id = 0; id < 8; id++) {
        SCOPED_TRACE(id);
        if (names[id] == nullptr)
            EXPECT_EQ(compression_name(id), nullptr);
        else
            EXPECT_STREQ(compression_name(id), names[id]);
    }
}

// Bytes that never hold a magic word by chance: no 'q' at all.
std::string filler(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
        if (c == 'q') c = 'Q';
    }
    return s;
}

std::vector<uint64_t> search_all(const std::string& path, size_t piece) {
    int file = open(path.c_str(), O_RDONLY);
    EXPECT_GE(file, 0);
    super_search search;
    std::vector<uint64_t> offsets;
    EXPECT_TRUE(start_search(search, file, piece));
    found_super found;
    int result;
    while ((result = next_super(search, &found)) == 1) offsets.push_back(found.offset);
    EXPECT_EQ(result, 0);
    close(file);
    return offsets;
}

TEST(SuperSearch, FindsEveryPlausibleSuperblockWhateverThePieceSize) {
    std::string file;
    std::vector<uint64_t> want;
    auto image_at_end = [&](const version& v) {
        want.push_back(file.size());
        file += testimg::make_image(small_spec(v));
    };
    file += filler(77, 1);
    image_at_end({3, 1, testimg::byte_order::little});
    image_at_end({1, 0, testimg::byte_order::big});  // right after the last one
    file += "hsqsh" + filler(300, 2);                 // both magic forms, overlapping, then nonsense
    file += "sqsqsh";
    image_at_end({2, 1, testimg::byte_order::big});
    file += filler(5, 3);
    // An image with another one inside its data area: both are listed.
    {
        testimg::image_spec outer = small_spec({3, 0, testimg::byte_order::little});
        outer.opts.uncompressed_data = true;
        std::string inner = testimg::make_image(small_spec({2, 0, testimg::byte_order::little}));
        testimg::layout where;
        std::string bytes = testimg::make_image(outer, &where);
        uint64_t inside = where.find("/data")->data_start + 3;
        bytes.replace(inside, inner.size(), inner);
        want.push_back(file.size());
        want.push_back(file.size() + inside);
        file += bytes;
    }
    file += filler(4099, 4);
    // The superblock of a real image whose rest is cut off: bytes_used runs
    // past the end of the file.
    std::string cut = testimg::make_image(small_spec({3, 1, testimg::byte_order::big}));
    file += cut.substr(0, cut.size() / 2);

    kit_test::temp_dir dir;
    kit_test::write_file(dir / "fw", file);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(64), size_t(118), size_t(119), size_t(4096),
                         SEARCH_PIECE}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(search_all(dir / "fw", piece), want);
    }
}

TEST(SuperSearch, AnEmptyFileHoldsNothing) {
    kit_test::temp_dir dir;
    kit_test::write_file(dir / "empty", "");
    EXPECT_TRUE(search_all(dir / "empty", SEARCH_PIECE).empty());
    kit_test::write_file(dir / "magic", "hsqs");
    EXPECT_TRUE(search_all(dir / "magic", SEARCH_PIECE).empty());
}

TEST(ImageOffset, EveryImagePositionCountsFromTheOffset) {
    bytes file(100);
    for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<unsigned char>(i);
    reset_format();
    image_file f(file);
    test_image().image_offset = 40;
    EXPECT_EQ(image_size(test_image()), 60u);
    unsigned char got[3];
    ASSERT_EQ(read_bytes(test_image(), 2, 3, got), 1);
    EXPECT_EQ(got[0], 42);
    EXPECT_EQ(got[2], 44);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_bytes(test_image(), 59, 2, got), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read on destination failed because the image ends at 60, before byte 61\n");
    test_image().image_offset = 0;
}

TEST(ImageOffset, AnImageInsideAFileReadsAsTheBareImage) {
    for (const version& v : every_version) {
        SCOPED_TRACE(label(v));
        testimg::layout where;
        std::string image = testimg::make_image(small_spec(v), &where);
        std::string prefix = filler(1001, 5);
        std::string whole = prefix + image + filler(50, 6);
        reset_format();
        image_file f(bytes(whole.begin(), whole.end()));
        test_image().image_offset = prefix.size();
        testing::internal::CaptureStderr();
        ASSERT_FALSE(read_super(test_image(), "fw").failed());
        EXPECT_FALSE(check_image_fits(test_image(), "fw").failed());
        ASSERT_FALSE(load_image_tables(test_image()).failed());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(test_image().sBlk.bytes_used, where.bytes_used);
        const testimg::entry_layout* motd = where.find("/etc/motd");
        inode_record* inode = test_image().s_ops.read_inode(test_image(), motd->inode_block, motd->inode_offset, test_record());
        ASSERT_NE(inode, nullptr);
        EXPECT_EQ(inode->data, 6);
        test_image().image_offset = 0;
    }
}

TEST(ImageOffset, AnImageCutShortAfterTheOffsetIsRefused) {
    std::string image = testimg::make_image(small_spec({3, 1, testimg::byte_order::little}));
    std::string whole = filler(10, 7) + image.substr(0, image.size() - 1);
    reset_format();
    image_file f(bytes(whole.begin(), whole.end()));
    test_image().image_offset = 10;
    EXPECT_EQ(read_super(test_image(), "fw").text(),
              "Filesystem on fw at offset 10 (0xa) is cut short: it needs " + std::to_string(image.size()) +
                  " bytes, but only " + std::to_string(image.size() - 1) + " bytes follow the offset\n");
    test_image().image_offset = 0;
}

}  // namespace
