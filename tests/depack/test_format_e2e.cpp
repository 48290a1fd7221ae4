// The reading layer's refusals seen from the command line: a damaged image
// ends the run with status 1 and the layer's message, before anything is
// allocated for it or written.
#include <gtest/gtest.h>

#include "files.h"
#include "run.h"
#include "testimg.h"

namespace {

// Writes small squashfs images into a temporary directory, damaged through the spec's dmg lists or
// by cutting the finished bytes, and runs the depack binary on them. Exit status, standard output
// and standard error are then compared with the expected text. The sizes and positions in that
// text are computed from the layout filled in while the image is made, so they follow the writer
// if it places a table elsewhere. DEPACK_BIN has to be defined by the build.
const std::string depack = DEPACK_BIN;

testimg::image_spec small_spec() {
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.entries.push_back(testimg::make_file("/f", "contents\n"));
    return spec;
}

TEST(FormatRefusals, AHugeInodeCountEndsTheRunBeforeAnyTable) {
    kit_test::temp_dir dir;
    testimg::image_spec spec = small_spec();
    spec.dmg.superblock.push_back({"inode_count", 0xFFFFFFFF});
    testimg::layout where;
    std::string image = dir / "img";
    testimg::write_image(spec, image, &where);
    for (const char* mode : {"-stat", "-ls", "-info"}) {
        // -d names a directory that does not exist yet, in all three modes, so a run that got as
        // far as creating it would fail the file_exists check below.
        kit_test::run_result r = kit_test::run({depack, mode, "-d", dir / "out", image});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, "Filesystem on " + image + " claims 4294967295 inodes, more than its inode table of " +
                             std::to_string(where.directory_table_start - where.inode_table_start) +
                             " bytes can hold\n")
            << mode;
        EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    }
}

TEST(FormatRefusals, AnOversizedDirectoryBlockIsFatal) {
    kit_test::temp_dir dir;
    testimg::image_spec spec = small_spec();
    // Bit 15 marks a block stored as it is and the low 15 bits give its length: 0x8000 | 8193 is
    // 0xA001, one byte over the 8192 allowed.
    spec.dmg.metablocks.push_back({testimg::table_kind::directory, 0, 0x8000 | 8193});
    testimg::layout where;
    std::string image = dir / "img";
    testimg::write_image(spec, image, &where);
    kit_test::run_result r = kit_test::run({depack, "-ls", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("read_block: metadata block at " + std::to_string(where.directory_blocks.at(0)) +
                         " has a stored length of 8193, more than 8192\n"
                         "FATAL ERROR aborting: uncompress_directory_table: failed to read block\n"),
              std::string::npos)
        << r.err;
}

TEST(FormatRefusals, ATruncatedImageIsReportedCutShortEverywhere) {
    kit_test::temp_dir dir;
    testimg::image_spec spec = small_spec();
    testimg::layout where;
    std::string bytes = testimg::make_image(spec, &where);
    std::string image = dir / "img";
    // Cut inside the uid table, the last table.
    size_t kept = where.uid_start + 2;
    // The superblock survives and still states the full bytes_used, so the shortfall is found by
    // comparing that number with the file's size. The tables before the uid table are intact.
    kit_test::write_file(image, bytes.substr(0, kept));
    std::string sizes = "it needs " + std::to_string(where.bytes_used) + " bytes, ";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-ls", image}, {"-stat", image}, {"-d", dir / "out", image}}) {
        kit_test::run_result r = kit_test::run([&] {
            std::vector<std::string> all{depack};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Filesystem on " + image + " is cut short: " + sizes + "but the file holds only " +
                             std::to_string(kept) + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    kit_test::run_result r = kit_test::run({depack, "-o", "0", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Filesystem on " + image + " is cut short: " + sizes + "but the file holds only " +
                         std::to_string(kept) + "\n");
    // A scan describes what it finds instead of refusing it: the same cut image gives status 0,
    // and the shortfall goes to standard output.
    r = kit_test::run({depack, "-scan", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "offset 0 (0x0): little endian squashfs 3.1, " + std::to_string(where.bytes_used) +
                         " bytes used, " + std::to_string(where.inode_count) +
                         " inodes, cut short: " + std::to_string(kept) + " of its bytes are present\n");
}

}  // namespace
