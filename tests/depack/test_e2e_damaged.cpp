// Damaged images: truncated, bit-flipped, and with absurd counts, offsets and
// sizes. Whatever the damage, depack ends by itself within a bounded time and
// memory, with status 0 or 1 and no death by a signal, and writes nothing
// outside its destination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "test_e2e_extract_tree.h"
#include "testimg.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KIT_SANITIZED)
// Decides whether expect_contained_run caps the address space of depack. The 120 second limit on
// each run holds either way.
constexpr bool kSanitized = true;  // the sanitizers reserve vast address space
#else
constexpr bool kSanitized = false;
#endif

// One format version and byte order to damage. gtest makes `name` part of the test name, so it has
// to be unique among the rows and made of letters, digits and underscores.
struct base_image {
    const char* name;
    int major, minor;
    testimg::byte_order order;
};

// Each Damaged test runs once for each row, so a new row adds a full set of cuts, flips and
// variants to the running time.
const base_image kBases[] = {
    {"v31_little", 3, 1, testimg::byte_order::little},
    {"v30_big", 3, 0, testimg::byte_order::big},
    {"v21_little", 2, 1, testimg::byte_order::little},
    {"v20_big", 2, 0, testimg::byte_order::big},
    {"v10_little", 1, 0, testimg::byte_order::little},
};

// Builds the description that all Damaged tests start from. AbsurdCountsOffsetsAndSizes picks its
// victims by position in `entries` (0 is /etc, 1 /etc/motd, 2 /etc/big, 4 /etc/link), so add new
// entries at the end or adjust those indexes too.
testimg::image_spec tree(const base_image& b) {
    testimg::image_spec spec;
    spec.major = b.major;
    spec.minor = b.minor;
    spec.order = b.order;
    // Small blocks give the files several of them: /etc/big, at 30000 bytes, has 7 full blocks and
    // a tail of 1328 bytes, and the 5000 byte leaf has one full block and a tail of 904.
    spec.opts.block_size = 4096;
    spec.opts.metadata_block_size = 500;  // several metadata blocks in each table
    spec.entries = {
        testimg::make_dir("/etc", 0755),
        testimg::make_file("/etc/motd", "hello\n"),
        testimg::make_generated_file("/etc/big", testimg::fill_kind::mixed, 30000, 5),
        testimg::make_generated_file("/sparse", testimg::fill_kind::zeros, 9000),
        testimg::make_symlink("/etc/link", "../sparse"),
        testimg::make_hardlink("/motd2", "/etc/motd"),
        testimg::make_fifo("/pipe"),
        testimg::make_dir("/deep/er/still", 0700),
        testimg::make_file("/deep/er/still/leaf", std::string(5000, 'x')),
    };
    return spec;
}

// Runs depack on the image in a sandbox and checks how it ended and that
// only the destination was written.
void expect_contained_run(const std::string& image_bytes, const std::string& what) {
    kit_test::temp_dir tmp;
    kit_test::write_file(tmp / "img", image_bytes);
    // An own parent directory for the destination: whatever depack puts beside dest shows up in
    // the count of box/, and whatever it puts further up shows up in the count of the top.
    mkdir((tmp / "box").c_str(), 0755);
    std::string limits = kSanitized ? "" : "ulimit -v 4194304; ";  // 4 GiB of address space
    // The words after the script reach bash as $0, $1 and $2, so the paths need no escaping.
    // `exec` puts timeout in place of the shell, and a run killed at the limit ends with neither
    // status 0 nor 1, so the checks below catch it.
    auto r = kit_test::run({"/bin/bash", "-c",
                            limits + "exec timeout -s KILL 120 \"$0\" -n -p 2 -d \"$1\" \"$2\"", DEPACK_BIN,
                            tmp / "box/dest", tmp / "img"});
    EXPECT_FALSE(r.signalled) << what;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n" << r.err;
    // The status alone would not do: AddressSanitizer by default exits with 1, which counts as an
    // ordinary failure here, and undefined behaviour reports may leave the status unchanged. Hence
    // the search for their texts.
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << what;
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << what;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
    // Only img and box/ at the top, and nothing in box/ but dest.
    EXPECT_EQ(e2e::count_entries(tmp.path()), 2 + e2e::count_entries(tmp / "box")) << what;
    // depack may give up before it creates dest, and then box/ must be empty. Otherwise, with 9
    // entries in dest, box/ must count 10 and the top 12.
    EXPECT_EQ(e2e::count_entries(tmp / "box"), kit_test::file_exists(tmp / "box/dest")
                                                   ? 1 + e2e::count_entries(tmp / "box/dest")
                                                   : 0)
        << what;
}

class Damaged : public testing::TestWithParam<base_image> {};

// The control for the other tests: it shows that each base image is valid before damage, so they
// do not pass merely because depack rejects the image at once.
TEST_P(Damaged, UndamagedImageExtractsWhole) {
    std::string bytes = testimg::make_image(tree(GetParam()));
    kit_test::temp_dir tmp;
    kit_test::write_file(tmp / "img", bytes);
    auto r = kit_test::run({DEPACK_BIN, "-n", "-d", tmp / "dest", tmp / "img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kit_test::read_file(tmp / "dest/deep/er/still/leaf"), std::string(5000, 'x'));
}

TEST_P(Damaged, TruncatedAnywhere) {
    std::string bytes = testimg::make_image(tree(GetParam()));
    const size_t size = bytes.size();
    // Cuts at the edges: an empty image, a few bytes, both sides of the 119 bytes that
    // BitFlippedAnywhere takes as the superblock, and a loss of only the last bytes.
    std::vector<size_t> cuts = {0, 1, 4, 50, 118, 119, 120, size - 1, size - 4};
    // Eleven evenly spread cuts. The product is taken before the division, so a size of 6000 gives
    // 500, 1000 and so on up to 5500.
    for (int i = 1; i < 12; i++) cuts.push_back(size * i / 12);
    for (size_t cut : cuts) expect_contained_run(bytes.substr(0, cut), "cut at " + std::to_string(cut));
}

TEST_P(Damaged, BitFlippedAnywhere) {
    std::string bytes = testimg::make_image(tree(GetParam()));
    uint64_t state = 0x9E3779B97F4A7C15ull;  // a fixed sequence, so failures repeat
    for (int i = 0; i < 40; i++) {
        // A linear congruential step, wrapping modulo 2^64. The low bits of such a sequence repeat
        // after short periods, so the position and the bit number below are both taken from higher
        // bits.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        size_t at = (state >> 33) % bytes.size();
        // Exactly one bit is set: a remainder of 3, for example, gives the mask 8.
        uint8_t mask = uint8_t(1u << ((state >> 20) % 8));
        // The superblock is hit more often: most of what matters starts there.
        if (i % 4 == 0) at %= 119;
        // Starts from the undamaged bytes each time, so an image has a single wrong bit and the
        // message names all that is needed to repeat the failure.
        std::string flipped = bytes;
        flipped[at] = char(flipped[at] ^ mask);
        expect_contained_run(flipped, "flip at " + std::to_string(at) + " mask " + std::to_string(mask));
    }
}

TEST_P(Damaged, AbsurdCountsOffsetsAndSizes) {
    const base_image& b = GetParam();
    // One kind of damage. `apply` edits the description, not the finished bytes, so
    // testimg::make_image places the wrong value wherever the version and byte order at hand keep
    // that field.
    struct variant {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; one with a
        // capture would not convert.
        void (*apply)(testimg::image_spec&);
        bool uses_fragments = false;  // version 1 has none
    };
    const variant variants[] = {
        {"inode_count max", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"inode_count", 0xFFFFFFFF}); }},
        {"bytes_used max", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"bytes_used", ~0ull}); }},
        {"inode table past the end",
         [](testimg::image_spec& s) { s.dmg.superblock.push_back({"inode_table_start", 0xFFFFFF00}); }},
        {"directory table before the inode table",
         [](testimg::image_spec& s) { s.dmg.superblock.push_back({"directory_table_start", 1}); }},
        {"fragment_count max", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"fragment_count", 0xFFFFFFFF}); },
         true},
        {"root inode far away", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"root_inode", 0xFFFFFFFFFFFFull}); }},
        {"uid_count max", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"uid_count", 255}); }},
        {"block_log 31", [](testimg::image_spec& s) { s.dmg.superblock.push_back({"block_log", 31}); }},
        {"huge file size",
         [](testimg::image_spec& s) { s.entries[2].inode_fields.push_back({"file_size", 0xFFFFFFF0}); }},
        {"file data far away",
         [](testimg::image_spec& s) { s.entries[2].inode_fields.push_back({"start_block", 0xFFFFFF00}); }},
        {"fragment index far away",
         [](testimg::image_spec& s) { s.entries[1].inode_fields.push_back({"fragment", 0x7FFFFFFF}); },
         true},
        {"huge symlink size",
         [](testimg::image_spec& s) { s.entries[4].inode_fields.push_back({"symlink_size", 0xFFFF}); }},
        {"listing run of 1000 entries",
         [](testimg::image_spec& s) { s.entries[0].header_fields.push_back({"count", 999}); }},
        {"listing in a block far away",
         [](testimg::image_spec& s) { s.entries[0].header_fields.push_back({"start_block", 0x7FFFFFFF}); }},
        {"entry offset past its block",
         [](testimg::image_spec& s) { s.entries[1].dirent_fields.push_back({"offset", 0x1FFF}); }},
        {"first inode block of 32768 bytes",
         [](testimg::image_spec& s) { s.dmg.metablocks.push_back({testimg::table_kind::inode, 0, 0x0000}); }},
        {"directory block of 0x7FFF bytes",
         [](testimg::image_spec& s) { s.dmg.metablocks.push_back({testimg::table_kind::directory, 0, 0x7FFF}); }},
        {"block word longer than a block",
         [](testimg::image_spec& s) { s.entries[2].block_words.push_back({1, 0x00FFFFFF}); }},
    };
    for (const variant& v : variants) {
        if (v.uses_fragments && b.major == 1) continue;
        // A fresh description for each variant, so that damage does not pile up from one to the
        // next.
        testimg::image_spec spec = tree(b);
        v.apply(spec);
        expect_contained_run(testimg::make_image(spec), v.what);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Damaged, testing::ValuesIn(kBases),
                         [](const testing::TestParamInfo<base_image>& p) { return std::string(p.param.name); });

}  // namespace
