// The mounted tree of images of every version, both byte orders, every
// compressor and the firmware variants, compared entry by entry with
// depack's extraction of the same image.
#include <gtest/gtest.h>

#include <string>

#include "blocks.h"
#include "compare.h"
#include "mount.h"
#include "test_e2e_every_kind.h"
#include "testimg.h"

namespace {

// 4.0 adds attributes, extended inodes, a device number past 16 bits and
// a time past 2038.
const std::vector<e2e::kind_change> v4_changes = {
    {"/", R"(xattr.user.root="top")"},
    {"/etc", R"(xattr.trusted.level="secret")"},
    {"/etc/passwd", R"(xattr.user.mime="text/plain" xattr.security.label="system_u:object_r:etc_t")"},
    {"/bin", "extended=1"},
    {"/bin/sh", "", {R"(symlink /bin/ext target=sh mtime=1500000560 extended=1 xattr.security.label="link")"}},
    {"/exact", "extended=1"},
    {"/dev/initctl", "", {R"(fifo /dev/xfifo mode=0600 mtime=1500001210 extended=1 xattr.trusted.t="fifo")"}},
    {"/dev/console", "", {"chardev /dev/wide major=300 minor=70000 mode=0600 mtime=1500001310 extended=1"}},
    {"/dev/log", "", {R"(file /late data="after 2038" mtime=3000000000)"}},
};

struct image_case {
    const char* name;
    const char* settings;
};

const image_case cases[] = {
    {"v1_0_little", "version 1.0\n"},
    {"v1_0_big", "version 1.0\norder big\n"},
    {"v2_0_little", "version 2.0\n"},
    {"v2_0_big", "version 2.0\norder big\n"},
    {"v2_1_little", "version 2.1\n"},
    {"v2_1_big", "version 2.1\norder big\n"},
    {"v3_0_little", "version 3.0\n"},
    {"v3_0_big", "version 3.0\norder big\n"},
    {"v3_1_little", "version 3.1\n"},
    {"v3_1_big", "version 3.1\norder big\n"},
    {"v3_1_lzma_alone", "version 3.1\ncompression lzma\n"},
    {"v3_1_mixed", "version 3.1\ncompression mixed\n"},
    {"v4_gzip", "version 4.0\ncompression gzip\n"},
    {"v4_gzip_big", "version 4.0\norder big\ncompression gzip\n"},
    {"v4_lzma", "version 4.0\ncompression lzma\n"},
    {"v4_lzo", "version 4.0\ncompression lzo\n"},
    {"v4_xz", "version 4.0\ncompression xz\n"},
    {"v4_xz_big", "version 4.0\norder big\ncompression xz\n"},
    {"v4_lz4", "version 4.0\ncompression lz4\n"},
    {"v4_zstd", "version 4.0\ncompression zstd\n"},
    {"v4_zstd_big", "version 4.0\norder big\ncompression zstd\n"},
    {"v4_uncompressed_no_fragments", "version 4.0\noption uncompressed_inodes uncompressed_data no_fragments\n"},
    // Firmware variants.
    {"v3_76_raw_lzma", "version 3.76\ncompression lzma-raw\n"},
    {"v2_76_big_raw_lzma", "version 2.76\norder big\ncompression lzma-raw\n"},
    {"v3_0_5byte_no_end_marker", "version 3.0\ncompression lzma-5byte\noption no_end_marker\n"},
    {"v4_lzma_5byte", "version 4.0\ncompression lzma-5byte\nlzma_properties 0x6d\n"},
    {"v4_big_little_length_words", "version 4.0\norder big\ncompression xz\nlength_words little\n"},
    {"v3_1_big_little_length_words", "version 3.1\norder big\nlength_words little\noption check_data\n"},
    {"magic_shsq", "version 3.1\nmagic shsq\n"},
    {"magic_tqsh", "version 4.0\norder big\nmagic tqsh\n"},
};

class Compare : public ::testing::TestWithParam<image_case> {};

TEST_P(Compare, MountedTreeIsTheExtractedTree) {
    if (std::string why = fs_test::mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string settings = GetParam().settings;
    const bool v4 = settings.find("version 4.0") != std::string::npos;
    testimg::image_spec spec = testimg::parse_description(e2e::every_kind(settings, v4 ? v4_changes : std::vector<e2e::kind_change>{}));
    if (!testimg::compressor_built(spec.opts.compression)) GTEST_SKIP() << "the writer lacks the compressor";
    kit_test::temp_dir tmp;
    const std::string image = tmp / "img", extracted = tmp / "x", mnt = tmp / "mnt";
    testimg::write_image(spec, image);
    mkdir(mnt.c_str(), 0755);
    kit_test::run_result x = kit_test::run({DEPACK_BIN, "-no-progress", "-d", extracted, image});
    ASSERT_EQ(x.status, 0) << x.err;
    fs_test::mount m(image, mnt);
    ASSERT_TRUE(m.ok()) << m.messages();
    fs_test::compare_trees(extracted, mnt, spec.major >= 3);
    EXPECT_EQ(m.end(), 0);
}

INSTANTIATE_TEST_SUITE_P(Images, Compare, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<image_case>& i) { return std::string(i.param.name); });

}  // namespace
