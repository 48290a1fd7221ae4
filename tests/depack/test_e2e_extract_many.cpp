// Many small files under a low descriptor limit: none may be lost while
// they wait, open, for the writer.
#include <gtest/gtest.h>

#include <string>

#include "test_e2e_extract_tree.h"

namespace {

TEST(ExtractMany, SmallFilesUnderALowDescriptorLimit) {
    kit_test::temp_dir tmp;
    testimg::synthetic_spec s;
    s.block_size = 4096;
    s.small_files = 5000;
    s.small_size = 100;
    s.dirs = 4;
    s.fill = testimg::fill_kind::text;
    testimg::image_spec spec = testimg::synthetic_image(s);
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";

    // Both limits at 256, so the program cannot raise them.
    auto r = kit_test::run({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"", DEPACK_BIN, "-n", "-d",
                            dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\ncreated 5000 files\n"), std::string::npos) << r.out;
    e2e::check_tree(spec, dest, e2e::is_root());
}

}  // namespace
