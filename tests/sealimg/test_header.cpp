// The header record against hand-worked layouts, and the header area.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/bytes.h"
#include "files.h"
#include "sealimg/vrty/header.h"
#include "support.h"

using namespace sealimg_test;

namespace {

// Builds header records with vrty_header_build and checks them field by field, then checks what
// vrty_header_write puts in a file. The tests get their records from build, whose default
// arguments let a test name just the values it is about. They read numbers back with be32_at and
// texts with field, at the VRTY_OFF_ offsets. The write tests use real descriptors, because they
// look at the file position, the length written and errno.
const std::string hash64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Throws instead of returning null, so callers can dereference the result at once; GoogleTest
// reports the exception as a failure of that test.
std::unique_ptr<vrty_header> build(std::int32_t fs, std::int32_t hash, std::int32_t sectors = 1,
                                   const std::string& verity = hash64, const std::string& depth = "3",
                                   const std::string& alg = "sha256") {
    auto h = vrty_header_build(fs, hash, sectors, verity.c_str(), depth.c_str(), alg.c_str());
    if (!h) throw std::runtime_error("no header");
    return h;
}

std::uint32_t be32_at(const vrty_header& h, std::size_t off) { return load_be32(h.data() + off); }

// Takes the length from n and not from a terminator, so the zeros after a short text can be
// compared too.
std::string field(const vrty_header& h, std::size_t off, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(h.data()) + off, n);
}

}  // namespace

TEST(VrtyHeaderBuild, HandWorkedLayout) {
    // File system 4097 bytes, hash image 5000, hash sectors -2, depth 300.
    auto h = build(4097, 5000, -2, hash64, "300", "sha256");
    // Numbers are big-endian and the fields lie end to end with no gaps: the verity hash takes
    // bytes 38 to 102 and the signature 103 to 230, 231 bytes in all.
    const std::string want =
        "56525459"                  // magic VRTY
        "02"                        // version
        "00000008"                  // header sectors
        "00000010"                  // fs sectors: 4097 -> 8192 bytes -> 16
        "2c"                        // depth 300 -> low 8 bits 44
        "736861323536" "00000000000000000000"  // sha256, zero-filled to 16
        "00000010"                  // hash image sectors: 5000 -> 16
        "fffffffe"                  // hash sectors -2, two's complement
        + hex(hash64) + "00"        // 64-character verity hash, byte 102 zero
        + std::string(256, '0');    // signature, still zero
    EXPECT_EQ(hex(bytes(h->begin(), h->end())), want);
}

TEST(VrtyHeaderBuild, RegionSectorsAreWholeBlocks) {
    // Sizes on both sides of a 4096-byte boundary: 8193 rounds up to 12288 bytes, which is 24
    // sectors of 512. INT32_MAX rounds up to 2^31 bytes, one more than a signed 32-bit value
    // holds, so the rounding needs a wider type.
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 8}, {4095, 8}, {4096, 8}, {4097, 16}, {5000, 16}, {8192, 16}, {8193, 24},
        {INT32_MAX, 4194304},
    };
    for (const auto& [size, sectors] : cases) {
        auto h = build(size, size);
        EXPECT_EQ(be32_at(*h, VRTY_OFF_FS_SECTORS), sectors) << size;
        EXPECT_EQ(be32_at(*h, VRTY_OFF_HASH_IMAGE_SECTORS), sectors) << size;
    }
}

TEST(VrtyHeaderBuild, DepthTextConvertsLikeStrtolToItsLow8Bits) {
    // The negative clamp tells clamping from plain cutting: the low 8 bits of -99999999999 itself
    // are 01, those of -2^31 are 00. The positive one ends in ff either way.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"3", 3},     {"300", 44},    {"-1", 255}, {"  7", 7},  {"+5", 5},   {"12abc", 12},
        {"abc", 0},   {"", 0},        {"\t\n9", 9}, {"99999999999", 0xff},  // clamps to 2^31-1
        {"-99999999999", 0x00},                                               // clamps to -2^31
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(build(1, 1, 1, hash64, text)->at(VRTY_OFF_HASH_DEPTH), want) << text;
}

TEST(VrtyHeaderBuild, HashSectorsStoredUnchanged) {
    EXPECT_EQ(be32_at(*build(1, 1, 32), VRTY_OFF_HASH_SECTORS), 32u);
    EXPECT_EQ(be32_at(*build(1, 1, -1), VRTY_OFF_HASH_SECTORS), 0xffffffffu);
    EXPECT_EQ(be32_at(*build(1, 1, INT32_MIN), VRTY_OFF_HASH_SECTORS), 0x80000000u);
}

TEST(VrtyHeaderBuild, TextsFillTheirFieldsAndNeverSpill) {
    const std::string alg16 = "abcdefghijklmnop", hash65 = hash64 + "x";
    auto h = build(4096, 4096, 7, hash65, "1", alg16);
    EXPECT_EQ(field(*h, VRTY_OFF_HASH_ALGORITHM, 16), alg16);  // no terminator
    EXPECT_EQ(be32_at(*h, VRTY_OFF_HASH_IMAGE_SECTORS), 8u);
    EXPECT_EQ(field(*h, VRTY_OFF_VERITY_HASH, 65), hash65);
    EXPECT_EQ(h->at(VRTY_OFF_SIGNATURE), 0);

    // Longer texts are cut to their fields.
    h = build(4096, 4096, 7, hash65 + "yz", "1", alg16 + "qrs");
    EXPECT_EQ(field(*h, VRTY_OFF_HASH_ALGORITHM, 16), alg16);
    // The hash image sectors start right after the algorithm field, so a spilled "qrs" would turn
    // 00000008 into 71727308.
    EXPECT_EQ(be32_at(*h, VRTY_OFF_HASH_IMAGE_SECTORS), 8u);
    EXPECT_EQ(be32_at(*h, VRTY_OFF_HASH_SECTORS), 7u);
    EXPECT_EQ(field(*h, VRTY_OFF_VERITY_HASH, 65), hash65);
    // The signature follows the verity hash directly; a spilled "yz" would show in its first two
    // bytes.
    for (std::size_t i = VRTY_OFF_SIGNATURE; i < VRTY_HEADER_LEN; i++) EXPECT_EQ(h->at(i), 0) << i;

    h = build(1, 1, 1, "ab", "1", "md5");
    EXPECT_EQ(field(*h, VRTY_OFF_HASH_ALGORITHM, 16), std::string("md5") + std::string(13, '\0'));
    EXPECT_EQ(field(*h, VRTY_OFF_VERITY_HASH, 65), std::string("ab") + std::string(63, '\0'));
}

// The size comes back in whole blocks, not as given: 8193 is stored as 24 sectors, and 24 * 512 =
// 12288.
TEST(VrtyHeaderBuild, FileSystemBytes) {
    EXPECT_EQ(vrty_header_fs_bytes(*build(0, 1)), 0);
    EXPECT_EQ(vrty_header_fs_bytes(*build(1, 1)), 4096);
    EXPECT_EQ(vrty_header_fs_bytes(*build(8192, 1)), 8192);
    EXPECT_EQ(vrty_header_fs_bytes(*build(8193, 1)), 12288);
}

TEST(VrtyHeaderWrite, WritesTheHeaderThenZerosTo4096) {
    kit_test::temp_dir dir;
    // A signature of zeros would look like the fill after it, so its first and last bytes are
    // marked to show where the record ends.
    auto h = build(1, 1);
    (*h)[VRTY_OFF_SIGNATURE] = 0xaa;
    (*h)[VRTY_HEADER_LEN - 1] = 0xbb;
    int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "prefix", 6), 6);  // written at the current position
    EXPECT_EQ(vrty_header_write(fd, *h), 4096);
    close(fd);
    std::string out = kit_test::read_file(dir / "out");
    ASSERT_EQ(out.size(), 6u + 4096);
    EXPECT_EQ(out.substr(6, VRTY_HEADER_LEN), std::string(h->begin(), h->end()));
    EXPECT_EQ(out.substr(6 + VRTY_HEADER_LEN), std::string(4096 - VRTY_HEADER_LEN, '\0'));
}

TEST(VrtyHeaderWrite, AreaLengthComesFromTheHeader) {
    kit_test::temp_dir dir;
    auto h = build(1, 1);
    // 20 sectors of 512 bytes replace the usual 8, so a fixed length of 4096 would fail here.
    store_be32(h->data() + VRTY_OFF_HEADER_SECTORS, 20);  // 10240 bytes
    int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vrty_header_write(fd, *h), 10240);
    close(fd);
    EXPECT_EQ(kit_test::read_file(dir / "out").size(), 10240u);
}

TEST(VrtyHeaderWrite, FailingWriteGivesMinusOneWithErrno) {
    // On Linux this device opens for writing, but writes to it fail with ENOSPC.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    // Clears any earlier error, so that the ENOSPC below comes from this write.
    errno = 0;
    EXPECT_EQ(vrty_header_write(fd, *build(1, 1)), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    EXPECT_EQ(vrty_header_write(-1, *build(1, 1)), -1);
}
