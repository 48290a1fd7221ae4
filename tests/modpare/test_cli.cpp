// modpare's command line, in-place mode and the exit status of every failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "elf_view.h"
#include "toolchain.h"

using namespace mp_test;

namespace {

// Needs the ARM cross binutils; skipped, saying so, without them.
class Cli : public with_toolchain {};
// Runs no tool.
class CommandLine : public testing::Test {};

// The usage text shows the name the program was started by.
std::string usage(const std::string& invoked = MODPARE) {
    return "Usage:\n\t" + invoked + " -i input.ko [-o output.ko] [-u] -c cross-compile-prefix\n";
}

// The module slimmed into another file, for comparison with in-place runs.
std::string slimmed_copy(const kit_test::temp_dir& dir, const std::string& module) {
    // The output differs from the module, so the module itself stays unslimmed for the caller.
    // EXPECT is used because a fatal ASSERT cannot return from a function that yields a string.
    std::string out = dir / "reference.ko";
    kit_test::run_result r = slim({"-i", module, "-o", out, "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 0) << r.out;
    return kit_test::read_file(out);
}

TEST_F(Cli, InPlaceWithoutOutputOrWithOutputEqualToInput) {
    for (bool with_o : {false, true}) {
        // Each pass needs a fresh folder and module, because the run under test overwrites its
        // input. For the same reason the reference copy is made before that run.
        kit_test::temp_dir dir;
        std::string module = assemble(dir, "branches");
        std::string expected = slimmed_copy(dir, module);
        std::vector<std::string> args = {"-i", module, "-c", REAL_PREFIX};
        if (with_o) args.insert(args.end(), {"-o", module});
        kit_test::run_result r = slim(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(kit_test::read_file(module) == expected) << with_o;
        // In-place mode writes to the input name plus .slim and then renames it over the input, so
        // a leftover would mean the last step did not happen.
        EXPECT_FALSE(kit_test::file_exists(module + ".slim"));
    }
}

TEST_F(Cli, OtherOutputLeavesTheInputAlone) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "branches");
    std::string before = kit_test::read_file(module);
    kit_test::run_result r = slim({"-o", dir / "out.ko", "-c", REAL_PREFIX, "-i", module});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kit_test::read_file(module), before);
    EXPECT_FALSE(kit_test::file_exists(module + ".slim"));
    EXPECT_NE(kit_test::read_file(dir / "out.ko"), before);
}

// An empty prefix runs the tools by their bare names from the search path.
TEST_F(Cli, EmptyPrefixRunsTheBareToolNames) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "branches");
    std::string expected = slimmed_copy(dir, module);
    std::string folder = dir / "bin";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const char* tool : {"objdump", "readelf", "strip"}) {
        std::string link = folder + "/" + tool;
        // A relative link target is resolved from the link's own folder, so REAL_PREFIX has to be
        // an absolute path here.
        ASSERT_EQ(symlink((std::string(REAL_PREFIX) + tool).c_str(), link.c_str()), 0);
    }
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    // The search path holds only the linked tools, so no other objdump, readelf or strip can be
    // picked up. It changes for the whole test process and is therefore restored before the
    // results are checked.
    setenv("PATH", folder.c_str(), 1);
    kit_test::run_result r = slim({"-i", module, "-o", dir / "out.ko", "-c", ""});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kit_test::read_file(dir / "out.ko") == expected);
}

TEST_F(CommandLine, UsageWhenInputOrPrefixIsMissing) {
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"-i", "m.ko"},
                                          {"-c", "arm-", "-o", "x.ko"},
                                          {"m.ko", "-c", "arm-"},
                                          {"-u", "-c", "arm-"}}) {
        kit_test::run_result r = slim(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage());
        EXPECT_EQ(r.err, "");
    }
    // A missing option argument is reported on standard error and ignored.
    kit_test::run_result r = slim({"-c", "arm-", "-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, std::string(MODPARE) + ": option requires an argument -- 'i'\n");

    // Started under another name, the usage text shows that name.
    kit_test::temp_dir dir;
    std::string other = dir / "slimmer";
    ASSERT_EQ(symlink(MODPARE, other.c_str()), 0);
    r = kit_test::run({other, "-i", "m.ko"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(other));
}

// --help and --version as the first argument answer and end with status 0;
// anything after them is not looked at.
TEST_F(CommandLine, HelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, usage()},
        {{"--help", "-i", "m.ko", "-c", "arm-", "-x"}, usage()},
        {{"--version"}, "modpare (fwkit) 1.0.0\n"},
        {{"--version", "--help"}, "modpare (fwkit) 1.0.0\n"},
    };
    for (const auto& c : cases) {
        kit_test::run_result r = slim(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// Each unknown option is named on standard output, on its own line before
// the usage text; it is otherwise ignored, so a run with -i and -c goes on.
TEST_F(Cli, UnknownOptionIsNamedBeforeTheUsageText) {
    const struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"-x"}, "'-x'"},
        {{"-c", "arm-", "-x"}, "'-x'"},
        {{"-uqi", "m.ko"}, "'-q'"},
        {{"--slim-harder", "-c", "arm-"}, "'--slim-harder'"},
        {{"-i", "m.ko", "--help"}, "'--help'"},
    };
    for (const auto& c : cases) {
        kit_test::run_result r = slim(c.args);
        EXPECT_EQ(r.status, 1) << c.named;
        EXPECT_EQ(r.out, "modpare: unknown option " + c.named + "\n" + usage()) << c.named;
        EXPECT_EQ(r.err, "") << c.named;
    }
    kit_test::run_result r = slim({"-y", "-z", "-c", "arm-"});
    EXPECT_EQ(r.out, "modpare: unknown option '-y'\nmodpare: unknown option '-z'\n" + usage());

    kit_test::temp_dir dir;
    std::string module = assemble(dir, "branches");
    std::string expected = slimmed_copy(dir, module);
    r = slim({"-i", module, "-x", "-o", dir / "out.ko", "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "modpare: unknown option '-x'\n");
    EXPECT_TRUE(kit_test::read_file(dir / "out.ko") == expected);
}

struct failure_case {
    const char* what;
    int status;
    std::string out;
};

TEST_F(Cli, EveryFailureHasItsStatusAndMessage) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "three");
    std::string empty = dir / "empty.ko";
    kit_test::write_file(empty, "");
    std::string marker = dir / "ran";
    // The scripts stand for objdump, readelf and strip in that order. Either of the first two
    // would create the marker, which shows whether a tool was started.
    std::string marking = tool_prefix(dir, "marking", "touch " + marker, "touch " + marker, "exit 0");
    std::string no_readelf = tool_prefix(dir, "no_readelf", "REAL", "", "exit 0");
    // The shell sees \$$#, which turns into $3 when there are three arguments, and eval then
    // expands that to the last argument. Removing this file leaves the later rename with no
    // source.
    std::string strip_removes = tool_prefix(dir, "strip_removes", "REAL", "REAL", "eval rm -f \\$$#");
    std::string long_prefix(13312, 'p');
    // The subtraction allows for the folder and its slash, so the whole path is 4091 characters.
    // With .slim and the closing NUL that makes 4097 bytes, while 4090 characters make 4096 and
    // are still accepted. No such file exists, so the accepted name goes on to fail at opening
    // with status 4.
    std::string long_input = dir / std::string(4091 - (dir.path().size() + 1), 'm');
    std::string longest_input = dir / std::string(4090 - (dir.path().size() + 1), 'm');
    ASSERT_EQ(long_input.size(), 4091u);

    // The rename case works on a copy, which keeps module intact for the other cases and for the
    // comparison at the end.
    std::string inplace = dir / "inplace.ko";
    kit_test::write_file(inplace, kit_test::read_file(module));
    std::string missing = dir / "none-";

    // An empty file opens, but a mapping of length 0 is refused, hence 5 and not 4. Likewise
    // /dev/null opens for writing but cannot be mapped, hence 7 and not 6.
    const failure_case cases[] = {
        {"command too long", 2, "command too long\n"},
        {"input missing", 4, "Open file " + dir / "missing.ko" + " error\n"},
        {"input empty", 5, "MMAP input file " + empty + " error\n"},
        {"output folder missing", 6, "Open output file " + dir / "no/out.ko" + " error\n"},
        {"output not mappable", 7, "MMAP output file /dev/null error\n"},
        {"objdump missing", 8,
         "exec " + missing + "objdump -wt " + module + " failed: No such file or directory\n"},
        {"readelf missing", 8, "exec " + no_readelf + "readelf -WrhS " + module + " failed\n"},
        {"generated name too long", 9, "input file path too long\n"},
        {"generated name just short enough", 4, "Open file " + longest_input + " error\n"},
        {"rename fails", 10, "mv " + inplace + ".slim " + inplace + " failed\n"},
    };
    // Entry i here belongs to entry i of cases, so both lists must be extended in the same place.
    // Cases without -o run in place, which is what brings the .slim name into play.
    const std::vector<std::string> args[] = {
        {"-i", module, "-o", dir / "out.ko", "-c", long_prefix},
        {"-i", dir / "missing.ko", "-c", REAL_PREFIX},
        {"-i", empty, "-o", dir / "out.ko", "-c", marking},
        {"-i", module, "-o", dir / "no/out.ko", "-c", REAL_PREFIX},
        {"-i", module, "-o", "/dev/null", "-c", REAL_PREFIX},
        {"-i", module, "-o", dir / "out.ko", "-c", missing},
        {"-i", module, "-o", dir / "out.ko", "-c", no_readelf},
        {"-i", long_input, "-c", REAL_PREFIX},
        {"-i", longest_input, "-c", REAL_PREFIX},
        {"-i", inplace, "-c", strip_removes},
    };
    // Under qemu-user (a cross build's test run), starting a missing program
    // reports success and the child exits 127, so status 8 cannot happen.
    const bool emulated = getenv("KIT_TEST_EMULATOR") != nullptr;
    std::string not_checked;
    for (size_t i = 0; i < std::size(cases); i++) {
        if (emulated && cases[i].status == 8) {
            not_checked += std::string(not_checked.empty() ? "" : ", ") + cases[i].what;
            continue;
        }
        kit_test::run_result r = slim(args[i]);
        EXPECT_EQ(r.status, cases[i].status) << cases[i].what << ": " << r.out;
        EXPECT_EQ(r.out, cases[i].out) << cases[i].what;
    }
    EXPECT_FALSE(kit_test::file_exists(marker)) << "a tool ran on an empty input";
    EXPECT_EQ(kit_test::read_file(inplace), kit_test::read_file(module))
        << "a failed rename must leave the input as it was";
    // GTEST_SKIP returns from the test, so it has to follow all the checks.
    if (!not_checked.empty())
        GTEST_SKIP() << "under qemu-user a missing program starts and exits 127; not checked: " << not_checked;
}

// A strip that fails leaves the rewritten module and the status alone.
TEST_F(Cli, FailingStripKeepsStatusZero) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "three");
    std::string failing = tool_prefix(dir, "failing", "REAL", "REAL", "exit 3");
    kit_test::run_result r = slim({"-i", module, "-o", dir / "out.ko", "-c", failing});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // 16 bytes are two REL entries of 8 bytes, read from the output to show that the rewritten
    // table was kept although strip exited with 3.
    EXPECT_EQ(section_named(kit_test::read_file(dir / "out.ko"), ".rel.text").size, 16u);
}

// Big-endian modules are refused before anything in them is changed.
TEST_F(Cli, BigEndianModuleIsRefused) {
    kit_test::temp_dir dir;
    std::string module = assemble(dir, "three", {"-EB"});
    std::string before = kit_test::read_file(module);
    // Without -o the input would be the file replaced, so the comparison below also covers the
    // in-place path.
    kit_test::run_result r = slim({"-i", module, "-c", REAL_PREFIX});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, "big-endian modules are not handled\n");
    EXPECT_EQ(kit_test::read_file(module), before);
}

}  // namespace
