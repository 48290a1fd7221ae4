// End-to-end runs of the built imgweld: output bytes, standard output and
// exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "run.h"

using kit_test::read_file;
using kit_test::run;
using kit_test::temp_dir;
using kit_test::write_file;

namespace {

const std::string kUsage =
    std::string("Usage: ") + IMGWELD_BIN + " -k -r -a -o\n"
    "\t -k [kernel] kernel path and file name\n"
    "\t -r [ramdisk] ramdisk file name\n"
    "\t -a [alignment] alignment byte count\n"
    "\t -o [output] output binary path and file name\n\n";

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 31 + seed) & 0xFF);
    return s;
}

std::string ff(size_t n) { return std::string(n, '\xFF'); }

kit_test::run_result weld(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{IMGWELD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", cwd);
}

struct pack_case {
    const char* name;
    size_t kernel;
    long ramdisk;  // -1: no ramdisk
    std::vector<std::string> extra;
    size_t fill;    // 0xFF bytes between kernel and ramdisk
    std::string padding_line;
};

class Packing : public testing::TestWithParam<pack_case> {};

TEST_P(Packing, LaysOutKernelFillAndRamdisk) {
    const pack_case& c = GetParam();
    temp_dir dir;
    std::string kernel = pattern(c.kernel, 1), ramdisk = pattern(c.ramdisk < 0 ? 0 : c.ramdisk, 2);
    write_file(dir / "k", kernel);
    std::vector<std::string> args{"-k", dir / "k", "-o", dir / "out"};
    if (c.ramdisk >= 0) {
        write_file(dir / "r", ramdisk);
        args.insert(args.end(), {"-r", dir / "r"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = weld(args);

    std::string expected = kernel + ff(c.fill) + (c.ramdisk >= 0 ? ramdisk : "");
    std::string alignment = "2048";  // shown in decimal, whatever base it was given in
    for (size_t i = 0; i + 1 < c.extra.size(); i++)
        if (c.extra[i] == "-a" || c.extra[i] == "-A") alignment = std::to_string(std::stoll(c.extra[i + 1], nullptr, 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Alignment: " + alignment + "\n" + c.padding_line + "Pack file " + (dir / "out") +
                         " OK, file size = " + std::to_string(expected.size()) + "\n");
    EXPECT_EQ(read_file(dir / "out"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Packing,
    testing::Values(
        pack_case{"kernel1001_default", 1001, -1, {}, 1047,
                  "Padding 0xFF at offset: 0x3ec, size: 0x414\n"},
        pack_case{"kernel2048_ramdisk", 2048, 777, {}, 0, ""},
        pack_case{"kernel1002_align4", 1002, -1, {"-a", "4"}, 2, ""},
        pack_case{"kernel1000_align6", 1000, 300, {"-a", "6"}, 2,
                  "Padding 0xFF at offset: 0x3e8, size: 0x2\n"},
        // Hexadecimal alignments, in either case.
        pack_case{"hex_alignment", 1001, 7, {"-a", "0x800"}, 1047,
                  "Padding 0xFF at offset: 0x3ec, size: 0x414\n"},
        pack_case{"hex_alignment_upper", 1000, 7, {"-a", "0X3E9"}, 1,
                  "Padding 0xFF at offset: 0x3e8, size: 0x1\n"},
        pack_case{"empty_kernel", 0, -1, {}, 0, ""},
        pack_case{"empty_kernel_ramdisk", 0, 5, {}, 0, ""},
        pack_case{"ramdisk_not_filled", 10, 3, {}, 2038,
                  "Padding 0xFF at offset: 0xc, size: 0x7f4\n"},
        // Fills longer than the 2048-byte fill buffer are written whole.
        pack_case{"fill_4092", 1, 9, {"-a", "4096"}, 4095,
                  "Padding 0xFF at offset: 0x4, size: 0xffc\n"},
        pack_case{"fill_past_buffer_odd_alignment", 4, -1, {"-a", "70001"}, 69997,
                  "Padding 0xFF at offset: 0x4, size: 0x1116d\n"},
        // A lone -a in last place is ignored.
        pack_case{"lone_a_last", 1001, -1, {"-a"}, 1047,
                  "Padding 0xFF at offset: 0x3ec, size: 0x414\n"},
        // Words that do not begin with "-" are skipped; an option given again wins.
        pack_case{"stray_words_and_repeat", 1000, -1, {"stray", "-a", "6", "word", "-A", "8"}, 0, ""}),
    [](const testing::TestParamInfo<pack_case>& p) { return std::string(p.param.name); });

TEST(ImgweldOptions, UpperCaseAndLongFormsSelectByTheSecondCharacter) {
    temp_dir dir;
    write_file(dir / "k", pattern(1000, 3));
    write_file(dir / "r", "RAM");
    auto r = weld({"-Kernel", dir / "k", "-R", dir / "r", "-ALIGN", "6", "-Output", dir / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), pattern(1000, 3) + ff(2) + "RAM");
}

TEST(ImgweldOptions, ValueIsTakenEvenWhenItLooksLikeAnOption) {
    temp_dir dir;
    write_file(dir / "k", "abcd");
    auto r = weld({"-k", dir / "k", "-o", "-k"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Alignment: 2048\nPadding 0xFF at offset: 0x4, size: 0x7fc\n"
                     "Pack file -k OK, file size = 2048\n");
    EXPECT_EQ(read_file(dir / "-k"), "abcd" + ff(2044));
}

// An unknown option is named on the line before the usage text.
TEST(ImgweldOptions, UsageCases) {
    temp_dir dir;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},                                                                 // no arguments
        {{"-x", "v", "-k", "k", "-o", "o"}, "imgweld: unknown option '-x'\n"},  // unknown letter
        {{"-xyz", "-k", "k", "-o", "o"}, "imgweld: unknown option '-xyz'\n"},   // named whole
        {{"-", "v", "-k", "k", "-o", "o"}, "imgweld: unknown option '-'\n"},    // lone dash
        {{"-k", "k", "--help", "-o", "o"}, "imgweld: unknown option '--help'\n"},  // only first
        {{"-o", dir / "out"}, ""},                                                // no kernel
        {{"-k", dir / "k"}, ""},                                                  // no output
        {{"-k", dir / "k", "-o"}, ""},  // -o in last place is ignored
    };
    for (const auto& [args, named] : cases) {
        auto r = weld(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, named + kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    EXPECT_FALSE(kit_test::file_exists(dir / "o"));
}

// --help and --version as the first argument answer on standard output and
// end the run with status 0, whatever follows.
TEST(ImgweldOptions, HelpAndVersion) {
    temp_dir dir;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, kUsage},
        {{"--help", "-k", "k", "-o", "o"}, kUsage},
        {{"--version"}, "imgweld (fwkit) 1.0.0\n"},
        {{"--version", "-x"}, "imgweld (fwkit) 1.0.0\n"},
    };
    for (const auto& [args, out] : cases) {
        auto r = weld(args, dir.path());
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(kit_test::file_exists(dir / "o"));
}

TEST(ImgweldFailures, ShortWritesAreReported) {
    temp_dir dir;
    for (size_t size : {100, 10000}) {  // caught at the last flush, and mid-copy
        write_file(dir / "k", pattern(size, 4));
        auto r = weld({"-k", dir / "k", "-o", "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Alignment: 2048\nCopy " + (dir / "k") + " file error!!\nNo space left on device\n")
            << size;
    }
}

// A value that is no number is not read as 0.
TEST(ImgweldFailures, BadAlignmentIsRefusedBeforeAnyFileIsOpened) {
    temp_dir dir;
    write_file(dir / "k", "kernel");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "Alignment 0 is invalid: it must be 1 or more!!\n"},
        {"0x0", "Alignment 0 is invalid: it must be 1 or more!!\n"},
        {"-4", "Alignment -4 is invalid: it must be 1 or more!!\n"},
        {"abc", "Alignment abc is not a number!!\n"},
        {"", "Alignment  is not a number!!\n"},
        {"2048k", "Alignment 2048k is not a number!!\n"},
        {"0x", "Alignment 0x is not a number!!\n"},
        {"4294967296", "Alignment 4294967296 is out of range: it must be 1 to 2147483647!!\n"},
    };
    for (const auto& [value, message] : cases) {
        auto r = weld({"-k", dir / "k", "-a", value, "-o", dir / "out"});
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_EQ(r.out, message);
        EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    }
    // Only the last -a counts.
    auto r = weld({"-k", dir / "k", "-a", "abc", "-a", "0x4", "-o", dir / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), "kernel" + ff(2));
}

// Sizes and offsets are 32-bit: inputs that would make the output reach
// 2 GiB are refused instead of reported with a wrong size. Sparse inputs keep
// these runs cheap; they are refused before any copying.
TEST(ImgweldFailures, OutputReachingTwoGigabytesIsRefused) {
    temp_dir dir;
    write_file(dir / "big", "");
    ASSERT_EQ(truncate((dir / "big").c_str(), 2147483648LL), 0);
    auto r = weld({"-k", dir / "big", "-o", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alignment: 2048\nFile " + (dir / "big") + " too large: output would reach 2 GiB!!\n");

    // A kernel of 1 byte leaves 2 GiB - 2048 bytes for the ramdisk: exactly too much.
    write_file(dir / "k", "K");
    write_file(dir / "r", "");
    ASSERT_EQ(truncate((dir / "r").c_str(), 2147483648LL - 2048), 0);
    r = weld({"-k", dir / "k", "-r", dir / "r", "-o", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alignment: 2048\nPadding 0xFF at offset: 0x4, size: 0x7fc\nFile " + (dir / "r") +
                         " too large: output would reach 2 GiB!!\n");
    EXPECT_FALSE(kit_test::file_exists(dir / "out"));
}

// A kernel just below 2 GiB leaves no room for the fills; /dev/null takes
// the copied bytes so that the run writes nothing to disk.
TEST(ImgweldFailures, FillReachingTwoGigabytesIsRefused) {
    temp_dir dir;
    const std::vector<std::pair<long long, std::vector<std::string>>> cases = {
        {2147483648LL - 2, {}},           // the fill to 4 would reach 2 GiB
        {2147483648LL - 4, {"-a", "8"}},  // the alignment fill would
    };
    for (const auto& [size, extra] : cases) {
        write_file(dir / "k", "");
        ASSERT_EQ(truncate((dir / "k").c_str(), size), 0);
        std::vector<std::string> args{"-k", dir / "k", "-o", "/dev/null"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = weld(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Alignment: " + std::string(extra.empty() ? "2048" : "8") +
                             "\nFill 0xFF to /dev/null fail: output would reach 2 GiB!!\n");
    }
}

// An output that is one of the inputs, under any name, is refused before it
// is opened for writing: the input keeps its bytes. Paths are relative to
// the run's working folder.
struct same_file_case {
    const char* name;
    std::vector<std::string> args;
    std::string output, input;  // as they appear in the message
};

class SameFile : public testing::TestWithParam<same_file_case> {};

TEST_P(SameFile, OutputThatIsAnInputIsRefused) {
    const same_file_case& c = GetParam();
    temp_dir dir;
    write_file(dir / "k", "kernel");
    write_file(dir / "r", "ramdisk");
    ASSERT_EQ(link((dir / "k").c_str(), (dir / "k.hard").c_str()), 0);
    ASSERT_EQ(link((dir / "r").c_str(), (dir / "r.hard").c_str()), 0);
    ASSERT_EQ(symlink("k", (dir / "k.sym").c_str()), 0);
    ASSERT_EQ(symlink("r", (dir / "r.sym").c_str()), 0);
    auto r = weld(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Alignment: 2048\nOutput file " + c.output + " is the same file as " + c.input + "!!\n");
    EXPECT_EQ(read_file(dir / "k"), "kernel");
    EXPECT_EQ(read_file(dir / "r"), "ramdisk");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SameFile,
    testing::Values(
        same_file_case{"kernel_same_path", {"-k", "k", "-o", "k"}, "k", "k"},
        same_file_case{"kernel_dot_slash", {"-k", "k", "-o", "./k"}, "./k", "k"},
        same_file_case{"kernel_hard_link", {"-k", "k", "-o", "k.hard"}, "k.hard", "k"},
        same_file_case{"kernel_symbolic_link", {"-k", "k", "-o", "k.sym"}, "k.sym", "k"},
        same_file_case{"kernel_through_symbolic_link", {"-k", "k.sym", "-o", "k"}, "k", "k.sym"},
        same_file_case{"ramdisk_same_path", {"-k", "k", "-r", "r", "-o", "r"}, "r", "r"},
        same_file_case{"ramdisk_dot_slash", {"-k", "k", "-r", "r", "-o", "./r"}, "./r", "r"},
        same_file_case{"ramdisk_hard_link", {"-k", "k", "-r", "r", "-o", "r.hard"}, "r.hard", "r"},
        same_file_case{"ramdisk_symbolic_link", {"-k", "k", "-r", "r", "-o", "r.sym"}, "r.sym", "r"}),
    [](const testing::TestParamInfo<same_file_case>& param) { return std::string(param.param.name); });

// The kernel may serve as the ramdisk too: only the output must differ.
TEST(ImgweldInputs, KernelAlsoAsRamdisk) {
    temp_dir dir;
    write_file(dir / "k", "KERN");
    auto r = weld({"-k", dir / "k", "-r", dir / "k", "-a", "4", "-o", dir / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), "KERNKERN");
}

// A directory opens for reading but yields no bytes; it is refused before
// the output is created.
TEST(ImgweldInputs, DirectoryIsRefused) {
    temp_dir dir;
    write_file(dir / "k", "kernel");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    for (const auto& args : {std::vector<std::string>{"-k", dir / "d", "-o", dir / "out"},
                             std::vector<std::string>{"-k", dir / "k", "-r", dir / "d", "-o", dir / "out"}}) {
        auto r = weld(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Alignment: 2048\nInput " + (dir / "d") + " is not a regular file or a stream!!\n");
        EXPECT_FALSE(kit_test::file_exists(dir / "out"));
    }
}

// Streams are read to their end: a pipe as the kernel and as the ramdisk,
// named "-" or by a path.
TEST(ImgweldInputs, StreamsAreRead) {
    temp_dir dir;
    write_file(dir / "k", "kernel");
    for (const char* stdin_path : {"-", "/dev/stdin"}) {
        auto r = run({IMGWELD_BIN, "-k", stdin_path, "-a", "4", "-o", dir / "out"}, "piped");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "out"), "piped" + ff(3));
        r = run({IMGWELD_BIN, "-k", dir / "k", "-R", stdin_path, "-a", "4", "-o", dir / "out"}, "RAM");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "out"), "kernel" + ff(2) + "RAM");
    }
}

// "-" is a path like any other for the output.
TEST(ImgweldInputs, DashAsOutputIsAFile) {
    temp_dir dir;
    write_file(dir / "k", "kern");
    auto r = run({IMGWELD_BIN, "-k", "k", "-a", "4", "-o", "-"}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Alignment: 4\nPack file - OK, file size = 4\n");
    EXPECT_EQ(read_file(dir / "-"), "kern");
}

}  // namespace
