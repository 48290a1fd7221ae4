// The new file that replaces the output: what a failed commit and a
// discard leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "files.h"
#include "imgweld/new_output.h"

using kit_test::read_file;
using kit_test::temp_dir;
using kit_test::write_file;

namespace {

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

TEST(NewOutput, DiscardLeavesTheOldOutput) {
    temp_dir dir;
    write_file(dir / "out", "OLD");
    new_output output;
    ASSERT_EQ(open_new_output((dir / "out").c_str(), output), 0);
    EXPECT_EQ(output.target, dir / "out");
    EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the new file beside the old one
    fputs("NEW", output.file);
    discard_new_output(output);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
    EXPECT_EQ(read_file(dir / "out"), "OLD");
}

// A rename that fails (here: a directory took the output's place while the
// image was written) removes the new file and reports why.
TEST(NewOutput, FailedCommitRemovesTheNewFile) {
    temp_dir dir;
    new_output output;
    ASSERT_EQ(open_new_output((dir / "out").c_str(), output), 0);
    fputs("NEW", output.file);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    write_file(dir / "out/keep", "");
    errno = 0;
    EXPECT_EQ(commit_new_output(output), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
    discard_new_output(output);  // the usual clean-up afterwards does no harm
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"keep"});
}

// A name at the length limit still leaves room for the new file's suffix.
TEST(NewOutput, LongNamesAreShortenedForTheNewFile) {
    temp_dir dir;
    const std::string name(255, 'n');
    new_output output;
    ASSERT_EQ(open_new_output((dir / name).c_str(), output), 0);
    EXPECT_EQ(commit_new_output(output), 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
}

}  // namespace
