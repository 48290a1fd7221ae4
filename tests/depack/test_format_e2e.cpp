// The reading layer's refusals seen from the command line: a damaged image
// ends the run with status 1 and the layer's message, before anything is
// allocated for it or written.
#include <gtest/gtest.h>

#include "files.h"
#include "run.h"
#include "testimg.h"

namespace {

// The built program is run on damaged images, and its exit status and stderr are compared with the
// reading layer's messages. Each test starts from the same one-file image, spoils one thing in it,
// writes it to a temporary directory and runs the program there. The layout filled in by the image
// writer supplies the positions and sizes that the expected messages quote.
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
    // The override replaces the count in the superblock only; the tables still describe the small
    // image, so the two disagree.
    spec.dmg.superblock.push_back({"inode_count", 0xFFFFFFFF});
    testimg::layout where;
    std::string image = dir / "img";
    testimg::write_image(spec, image, &where);
    for (const char* mode : {"-stat", "-ls", "-info"}) {
        kit_test::run_result r = kit_test::run({depack, mode, "-d", dir / "out", image});
        EXPECT_EQ(r.status, 1) << mode;
        // Even -stat prints nothing to stdout, so the refusal comes before any report about the
        // superblock.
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
    // The top bit of a metadata block's length word marks it as stored uncompressed and the low
    // bits are the length, here 8193, one more than the 8192 allowed.
    spec.dmg.metablocks.push_back({testimg::table_kind::directory, 0, 0x8000 | 8193});
    testimg::layout where;
    std::string image = dir / "img";
    testimg::write_image(spec, image, &where);
    kit_test::run_result r = kit_test::run({depack, "-ls", image});
    EXPECT_EQ(r.status, 1);
    // The two messages are searched for as one string, so the fatal line has to follow the block's
    // message directly.
    EXPECT_NE(r.err.find("read_block: metadata block at " + std::to_string(where.directory_blocks.at(0)) +
                         " has a stored length of 8193, more than 8192\n"
                         "FATAL ERROR aborting: uncompress_directory_table: failed to read block\n"),
              std::string::npos)
        << r.err;
}

TEST(FormatRefusals, ATruncatedImageReportsWhereItEnds) {
    kit_test::temp_dir dir;
    testimg::image_spec spec = small_spec();
    testimg::layout where;
    std::string bytes = testimg::make_image(spec, &where);
    std::string image = dir / "img";
    // Cut inside the uid table, the first table read.
    kit_test::write_file(image, bytes.substr(0, where.uid_start + 2));
    kit_test::run_result r = kit_test::run({depack, "-ls", image});
    EXPECT_EQ(r.status, 1);
    // The first id takes four bytes from uid_start and the file keeps two of them, so the read
    // wants bytes up to uid_start + 4 and the image ends at uid_start + 2.
    EXPECT_NE(r.err.find("Read on destination failed because the image ends at " +
                         std::to_string(where.uid_start + 2) + ", before byte " +
                         std::to_string(where.uid_start + 4) + "\n"
                         "FATAL ERROR aborting: read_uids_guids: failed to read uid/gid table\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
