// Extraction of selected paths: wildcards, regular expressions and -ef files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "test_e2e_extract_tree.h"

namespace {

// Every path below `dir`, sorted, relative to it.
std::vector<std::string> tree_paths(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened gives an empty list, so the case that expects no paths passes
    // whether or not "out" was created.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following "." or ".." would make the recursion below endless.
        if (name == "." || name == "..") continue;
        out.push_back(prefix + name);
        struct stat st;
        // lstat does not follow links, so a symlink to a directory is listed as one path and never
        // entered.
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string& p : tree_paths(dir + "/" + name, prefix + name + "/")) out.push_back(p);
    }
    closedir(d);
    // readdir promises no order. The outermost sort settles the result by byte value, so expected
    // lists must follow it: '/' sorts before letters, which puts "bin/sh2" before "binutils".
    std::sort(out.begin(), out.end());
    return out;
}

struct select_case {
    std::string title;
    std::vector<std::string> args;  // options before the image
    std::vector<std::string> names; // selection names after it
    // An empty string leaves the option out altogether; it does not stand for an empty list file.
    std::string ef;                 // contents of an -ef file, when not empty
    std::vector<std::string> expected;
    // The counts as printed just before " to write", such as "3 inodes (2 blocks)".
    std::string to_write;
};

class Select : public ::testing::TestWithParam<select_case> {};

TEST_P(Select, ExtractsOnlyTheSelection) {
    const select_case& c = GetParam();
    kit_test::temp_dir tmp;
    // The names overlap on purpose: "bin" also occurs in "sbin" and "binutils", "/etc/.hidden"
    // tests the leading dot, and "/bin/sh2" shares its data with "/bin/sh".
    testimg::image_spec spec = testimg::parse_description(R"(
        dir / mtime=10
        dir /etc mode=0700 mtime=20
        file /etc/passwd data="p\n"
        file /etc/group data="g\n"
        file /etc/.hidden data="h\n"
        dir /bin
        file /bin/sh data="s\n"
        hardlink /bin/sh2 target=/bin/sh
        dir /sbin
        file /sbin/init data="i\n"
        dir /binutils
        dir /a
        dir /b
        file /b/x data="x\n"
        file /c data="c\n"
    )");
    testimg::write_image(spec, tmp / "img");
    std::vector<std::string> args = {"-n", "-d", tmp / "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.ef.empty()) {
        kit_test::write_file(tmp / "list", c.ef);
        args.push_back("-ef");
        args.push_back(tmp / "list");
    }
    args.push_back(tmp / "img");
    args.insert(args.end(), c.names.begin(), c.names.end());
    auto r = e2e::depack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_paths(tmp / "out"), c.expected);
    EXPECT_NE(r.out.find(c.to_write + " to write\n\n"), std::string::npos) << r.out;
}

const select_case cases[] = {
    {"whole_directory", {}, {"etc"}, "", {"etc", "etc/.hidden", "etc/group", "etc/passwd"}, "3 inodes (3 blocks)"},
    {"one_file", {}, {"etc/passwd"}, "", {"etc", "etc/passwd"}, "1 inodes (1 blocks)"},
    {"doubled_slashes", {}, {"/etc//passwd"}, "", {"etc", "etc/passwd"}, "1 inodes (1 blocks)"},
    {"trailing_slash", {}, {"etc/"}, "", {"etc", "etc/.hidden", "etc/group", "etc/passwd"}, "3 inodes (3 blocks)"},
    {"leading_dot_slash", {}, {"./etc/passwd"}, "", {"etc", "etc/passwd"}, "1 inodes (1 blocks)"},
    {"regex_trailing_slash", {"-r"}, {"etc/"}, "", {"etc", "etc/.hidden", "etc/group", "etc/passwd"}, "3 inodes (3 blocks)"},
    {"star_skips_dots", {}, {"etc/*"}, "", {"etc", "etc/group", "etc/passwd"}, "2 inodes (2 blocks)"},
    {"dot_star", {}, {"etc/.*"}, "", {"etc", "etc/.hidden"}, "1 inodes (1 blocks)"},
    {"extended_pattern", {}, {"+(a|b)"}, "", {"a", "b", "b/x"}, "1 inodes (1 blocks)"},
    {"regex_anywhere", {"-r"}, {"bin"}, "", {"bin", "bin/sh", "bin/sh2", "binutils", "sbin", "sbin/init"}, "3 inodes (2 blocks)"},
    {"regex_anchored", {"-r"}, {"^bin$"}, "", {"bin", "bin/sh", "bin/sh2"}, "2 inodes (1 blocks)"},
    {"below_a_file", {}, {"c/x"}, "", {}, "0 inodes (0 blocks)"},
    {"widened", {}, {"etc/passwd", "etc"}, "", {"etc", "etc/.hidden", "etc/group", "etc/passwd"}, "3 inodes (3 blocks)"},
    {"ef_file", {}, {}, "\n  etc/passwd\n\n   c\n\n", {"c", "etc", "etc/passwd"}, "2 inodes (2 blocks)"},
};

// Titles become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Select, ::testing::ValuesIn(cases),
                         [](const auto& p) { return p.param.title; });

// Every name or pattern that matched nothing is named once, after the
// summary; -strict then ends with status 2. An -ef file written with CRLF
// line ends selects as one with LF.
TEST(SelectNotFound, EachNameThatMatchedNothingIsReportedOnce) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(R"(
        dir /etc
        file /etc/passwd data="p\n"
        file /c data="c\n"
    )");
    testimg::write_image(spec, tmp / "img");
    kit_test::write_file(tmp / "crlf", "etc/passwd\r\nnope\r\n");
    struct not_found_case {
        std::vector<std::string> args;  // after the image, or an -ef file before it
        std::vector<std::string> ef;
        std::string err;
        std::vector<std::string> extracted;
    };
    const not_found_case runs[] = {
        {{"etc/passwd", "c"}, {}, "", {"c", "etc", "etc/passwd"}},
        {{"missing", "etc/nothing", "*.none", "missing", "c"}, {},
         "missing: not found in the image\netc/nothing: not found in the image\n*.none: not found in the image\n",
         {"c", "etc"}},
        {{"c/x"}, {}, "c/x: not found in the image\n", {}},
        {{"etc", "etc/nothing"}, {}, "", {"etc", "etc/passwd"}},  // inside a whole selection
        {{}, {"-ef", tmp / "crlf"}, "nope: not found in the image\n", {"etc", "etc/passwd"}},
    };
    int run = 0;
    for (const not_found_case& c : runs) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.ef));
        for (bool strict : {false, true}) {
            std::string dest = tmp / ("out" + std::to_string(run++));
            std::vector<std::string> args = {"-n", "-d", dest};
            if (strict) args.push_back("-strict");
            args.insert(args.end(), c.ef.begin(), c.ef.end());
            args.push_back(tmp / "img");
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = e2e::depack(args);
            EXPECT_EQ(r.status, strict && !c.err.empty() ? 2 : 0);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(tree_paths(dest), c.extracted);
            // A listing names them too.
            args[0] = "-ls";
            r = e2e::depack(args);
            EXPECT_EQ(r.status, strict && !c.err.empty() ? 2 : 0);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// The -ef file comes before -regex: its names stay wildcards, the trailing ones are expressions.
TEST(SelectOrder, EfBeforeRegex) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description("dir /\nfile /bb data=\"1\"\nfile /abc data=\"2\"\nfile /c data=\"3\"\n");
    testimg::write_image(spec, tmp / "img");
    // As a wildcard "b*" matches only bb; as an expression it could match zero b's and so would
    // select abc too.
    kit_test::write_file(tmp / "list", "b*\n");
    // The order of the arguments is what is tested: -ef must precede -r, and "^c$" must follow the
    // image.
    auto r = e2e::depack({"-n", "-d", tmp / "out", "-ef", tmp / "list", "-r", tmp / "img", "^c$"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree_paths(tmp / "out"), (std::vector<std::string>{"bb", "c"}));
}

// The directory on the way to a selected file gets its own attributes.
TEST(SelectOrder, DirectoryOnTheWayGetsItsAttributes) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description("dir / mtime=5\ndir /etc mode=0710 mtime=77\nfile /etc/passwd data=\"p\"\nfile /etc/group data=\"g\"\n");
    testimg::write_image(spec, tmp / "img");
    auto r = e2e::depack({"-n", "-d", tmp / "out", tmp / "img", "etc/passwd"});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    // Asserted, because the checks below would otherwise read an unfilled st.
    ASSERT_EQ(stat((tmp / "out/etc").c_str(), &st), 0);
    // Creating passwd inside the directory changes its time, so 77 survives only if it is set
    // after the file exists.
    EXPECT_EQ(st.st_mtime, 77);
    // An ordinary user's directory mode depends on the file-creation mask, so the exact bits are
    // checked for root only.
    if (e2e::is_root()) {
        EXPECT_EQ(st.st_mode & 07777, 0710u);
    }
    ASSERT_EQ(stat((tmp / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 5);
}

}  // namespace
