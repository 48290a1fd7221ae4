// Blocks stored uncompressed are copied from the image to the output files,
// inside the kernel where it can and through memory where it cannot (an
// image on another file system); files are written by several writer
// threads, whose failures are each reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_e2e_extract_tree.h"

namespace {

// Files of every shape, all stored uncompressed: whole blocks, short last
// blocks, tails in shared fragment blocks, holes, empty files.
testimg::image_spec stored_files() {
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.opts.uncompressed_data = true;
    spec.opts.uncompressed_fragments = true;
    spec.entries.push_back(testimg::make_dir("/", 0755));
    for (int d = 0; d < 3; d++) spec.entries.push_back(testimg::make_dir("/d" + std::to_string(d), 0750));
    const uint64_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 8192, 20000, 50001, 3000};
    for (int i = 0; i < 40; i++) {
        testimg::fill_kind fill = i % 4 == 3 ? testimg::fill_kind::mixed : testimg::fill_kind::random;
        testimg::entry e = testimg::make_generated_file("/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                                                        fill, sizes[i % 10] + 7 * i, 100 + i);
        e.mode = 0600 + i % 8;
        e.mtime = 1600000000 + i;
        spec.entries.push_back(e);
    }
    spec.entries.push_back(testimg::make_generated_file("/holes", testimg::fill_kind::zeros, 30000));
    return spec;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class StoredBlocks : public ::testing::TestWithParam<bool> {};

// The image beside the destination, and on /dev/shm (another file system,
// where the kernel may refuse to copy between them).
TEST_P(StoredBlocks, AreCopiedFromTheImageWhole) {
    bool elsewhere = GetParam();
    kit_test::temp_dir tmp;
    std::string image = tmp / "img", dest = tmp / "out";
    if (elsewhere) {
        char shm[] = "/dev/shm/depack-test-XXXXXX";
        if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
        image = std::string(shm) + "/img";
    }
    testimg::image_spec spec = stored_files();
    testimg::write_image(spec, image);
    for (const char* p : {"1", "4"}) {
        SCOPED_TRACE(p);
        auto r = e2e::depack({"-n", "-p", p, "-d", dest, image});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(e2e::summary(41, 4, 0, 0, 0)), std::string::npos) << r.out;
        e2e::check_tree(spec, dest, e2e::is_root());
        kit_test::run({"/bin/rm", "-rf", dest});
    }
    if (elsewhere) kit_test::run({"/bin/rm", "-rf", image.substr(0, image.size() - 4)});
}

INSTANTIATE_TEST_SUITE_P(Image, StoredBlocks, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "OnAnotherFileSystem" : "Beside"; });

// Inside a larger file, blocks are copied from their place after the
// image's start.
TEST(StoredBlocks, AreCopiedFromAnImageInsideALargerFile) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = stored_files();
    std::string junk(5000, '\xA5');
    kit_test::write_file(tmp / "firmware", junk + testimg::make_image(spec) + junk);
    std::string dest = tmp / "out";
    auto r = e2e::depack({"-n", "-o", "5000", "-d", dest, tmp / "firmware"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    e2e::check_tree(spec, dest, e2e::is_root());
}

// A stored fragment block that the image does not hold whole is read (and
// reported) once; every file with its tail there fails on its own writer,
// and the files around them are written.
TEST(StoredBlocks, CutFragmentIsReportedOnceAndFailsEachOfItsFiles) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.opts.uncompressed_fragments = true;
    spec.entries.push_back(testimg::make_dir("/", 0755));
    for (int i = 0; i < 12; i++)
        spec.entries.push_back(testimg::make_file("/s" + std::to_string(i), std::string(300, 'a' + i)));
    spec.entries.push_back(testimg::make_generated_file("/whole", testimg::fill_kind::text, 3 * 4096, 9));
    testimg::layout where;
    testimg::make_image(spec, &where);
    ASSERT_EQ(where.fragment_count, 1u);
    uint64_t start = where.bytes_used - 10;
    spec.dmg.fragments.push_back({0, "start_block", start});
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";

    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    std::string expected = "Read on destination failed because the image ends at " +
                           std::to_string(where.bytes_used) + ", before byte " +
                           std::to_string(start + (where.fragment_entries[0].second & 0xFFFFFF)) + "\n";
    for (int i = 0; i < 12; i++) expected += "Failed to write " + dest + "/s" + std::to_string(i) + ", skipping\n";
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(expected)) << r.err;
    // The read failure comes before the files that it fails.
    EXPECT_EQ(r.err.find("Read on destination"), 0u) << r.err;
    for (int i = 0; i < 12; i++) EXPECT_FALSE(kit_test::file_exists(dest + "/s" + std::to_string(i)));
    EXPECT_EQ(kit_test::read_file(dest + "/whole"), testimg::file_bytes(spec.entries.back().data));
}

}  // namespace
