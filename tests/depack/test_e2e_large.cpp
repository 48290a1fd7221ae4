// Files and images past 2 GiB and 4 GiB, on every host: sparse files, so
// they cost no disk. The writer's sparse mode makes such images in moments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_e2e_extract_tree.h"

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

const std::string tail = "the last bytes of a large file\n";

// The contents of `path` are `size` bytes, zero except `data` at `at`:
// every data extent is read and compared, the holes are not.
void expect_sparse_file(const std::string& path, uint64_t size, const std::string& data, uint64_t at) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(uint64_t(st.st_size), size);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{64} << 20) << "holes were written as data";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string seen;
    off_t pos = 0;
    while ((pos = lseek(fd, pos, SEEK_DATA)) >= 0) {
        off_t end = lseek(fd, pos, SEEK_HOLE);
        ASSERT_GT(end, pos);
        std::string bytes(size_t(end - pos), '\0');
        ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), pos), ssize_t(bytes.size()));
        for (size_t i = 0; i < bytes.size(); i++) {
            uint64_t offset = uint64_t(pos) + i;
            char want = offset >= at && offset < at + data.size() ? data[offset - at] : '\0';
            if (bytes[i] != want) {
                ADD_FAILURE() << path << ": wrong byte at " << offset;
                close(fd);
                return;
            }
            if (want) seen += bytes[i];
        }
        pos = end;
    }
    close(fd);
    EXPECT_EQ(seen, data) << "the data is not where it belongs";
}

struct large_case {
    const char* name;
    int major, minor;
    uint64_t size;  // versions 1 and 2 store file sizes in 32 bits
};

const large_case versions[] = {
    {"v31", 3, 1, 4 * GiB + 5000},
    {"v30", 3, 0, 4 * GiB + 5000},
    {"v20", 2, 0, 4 * GiB - 5000},
};

void PrintTo(const large_case& c, std::ostream* os) { *os << c.name; }

class LargeFile : public ::testing::TestWithParam<large_case> {};

// A file that ends in a hole (its data at the start) and one whose data
// lies at its very end, past 4 GiB where the version allows.
TEST_P(LargeFile, ExtractsWithItsHolesAndItsLastBytes) {
    const large_case& c = GetParam();
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.major = c.major;
    spec.minor = c.minor;
    spec.opts.fragments = false;  // the tail is a block of its own: a hole, or data
    spec.entries.push_back(testimg::make_sparse_file("/hole_at_end", c.size, tail, 0));
    spec.entries.push_back(testimg::make_sparse_file("/data_at_end", c.size, tail, c.size - tail.size()));
    testimg::write_image(spec, tmp / "img");
    std::string dest = tmp / "out";

    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_sparse_file(dest + "/hole_at_end", c.size, tail, 0);
    expect_sparse_file(dest + "/data_at_end", c.size, tail, c.size - tail.size());
}

// An image of more than 2 GiB (version 3: more than 4 GiB), its tables at
// positions past that, mostly a hole.
TEST_P(LargeFile, ReadsAnImagePastTwoGiB) {
    const large_case& c = GetParam();
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.major = c.major;
    spec.minor = c.minor;
    spec.opts.gap = c.major == 3 ? 4 * GiB + 12345 : 3 * GiB;
    spec.entries.push_back(testimg::make_file("/etc/motd", "hello from far away\n"));
    spec.entries.push_back(testimg::make_generated_file("/bin/tool", testimg::fill_kind::random, 300000, 3));
    testimg::write_image(spec, tmp / "img");
    struct stat st;
    ASSERT_EQ(stat((tmp / "img").c_str(), &st), 0);
    ASSERT_GT(uint64_t(st.st_size), spec.opts.gap);
    std::string dest = tmp / "out";

    auto r = e2e::depack({"-n", "-p", "2", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kit_test::read_file(dest + "/etc/motd"), "hello from far away\n");
    EXPECT_EQ(kit_test::read_file(dest + "/bin/tool"), testimg::file_bytes(spec.entries[1].data));
}

INSTANTIATE_TEST_SUITE_P(Versions, LargeFile, ::testing::ValuesIn(versions),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
