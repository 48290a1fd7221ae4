// -tar when a block cannot be inflated (the file is left out of the
// archive whole, the run ends as extraction does), the options it refuses,
// a terminal it will not write to, and a selection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_e2e_extract_tree.h"

namespace {

using kit_test::read_file;
using kit_test::run;

// Builds small images on the spot, runs the depack binary on them and checks its exit status, its
// messages and what GNU tar finds in the archive. Damage goes in by two steps: a first build
// reports where the file's data lies, then a patch at that offset goes into the description before
// the image is written. The statuses checked follow one scheme: 0 for a run that skipped a file, 2
// for the same run with -strict, 1 for refused options or an archive that cannot be written. The
// tests share no state, as each works in its own temporary directory.
struct damaged_case {
    const char* what;
    uint64_t size;         // of /a, in 4096-byte blocks of text
    size_t block;          // the block of /a that is damaged
    const char* queue;     // -data-queue in Mbytes: 1 holds 128 blocks of a file, so a larger /a is not held
};

TEST(TarFailures, AFileWithADamagedBlockIsLeftOutWhole) {
    // The sizes sit on both sides of the 128 blocks a queue of 1 holds: 5 blocks fit easily in 256
    // Mbytes, 200 and 400 do not fit in 1. With 190 good blocks 778240 bytes come before the
    // damage, with 390 it is 1597440, which is past a megabyte.
    const damaged_case cases[] = {
        {"held in the cache, second block", 5, 1, "256"},
        {"held in the cache, last block", 5, 4, "256"},
        {"not held, first block", 200, 0, "1"},
        {"not held, late block", 200, 190, "1"},
        {"not held, after more than a megabyte", 400, 390, "1"},
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.what);
        kit_test::temp_dir tmp;
        testimg::image_spec spec;
        // The sizes in the cases count blocks of 4096 bytes, so this must stay in step with them.
        // Size 5 makes a file of 20380 bytes, whose last block is 100 bytes short.
        spec.opts.block_size = 4096;
        spec.opts.sparse = false;
        spec.entries = {testimg::make_dir("/", 0755),
                        testimg::make_generated_file("/a", testimg::fill_kind::text, c.size * 4096 - 100, 1),
                        testimg::make_generated_file("/b", testimg::fill_kind::text, 20000, 2)};
        testimg::layout where;
        testimg::make_image(spec, &where);
        const testimg::entry_layout* a = where.find("/a");
        ASSERT_NE(a, nullptr);
        // Bit 24 of a block word marks a block stored as it is. Such a block is never inflated, so
        // patched bytes would pass as file data and no error would come.
        ASSERT_EQ(a->block_words[c.block] & 0x1000000, 0u) << "the block must be compressed";
        uint64_t at = a->data_start;
        // The low 24 bits of a word are the block's stored size, and blocks lie back to back. The
        // sizes of all earlier blocks added to the file's start therefore give the damaged block;
        // for block 0 nothing is added.
        for (size_t i = 0; i < c.block; i++) at += a->block_words[i] & 0xFFFFFF;
        // Eight 0xff bytes overwrite the head of the zlib stream. Its first byte would have to
        // name method 8 in its low four bits and now holds 15, so inflating fails at once and does
        // not depend on the text.
        spec.dmg.patches.push_back({at, std::string(8, '\xff')});
        testimg::write_image(spec, tmp / "img");

        // Strictness may change the exit status and nothing else: the messages, the summary and
        // the archive are checked alike in both rounds. The second round writes over the first
        // one's archive.
        for (bool strict : {false, true}) {
            std::vector<std::string> args = {"-n", "-p", "2", "-data-queue", c.queue, "-tar", tmp / "a.tar", tmp / "img"};
            if (strict) args.insert(args.begin(), "-strict");
            auto r = e2e::depack(args);
            EXPECT_EQ(r.status, strict ? 2 : 0);
            EXPECT_NE(r.err.find("zlib::uncompress failed"), std::string::npos) << r.err;
            EXPECT_TRUE(r.err.ends_with("Failed to write a, skipping\n")) << r.err;
            EXPECT_TRUE(r.out.ends_with(e2e::summary(1, 1, 0, 0, 0) +
                                        "1 entries could not be created (see the messages above)\n"))
                << r.out;
            // The archive is whole and holds everything else.
            auto listed = run({"/usr/bin/tar", "-tf", tmp / "a.tar"});
            // GNU tar ending with 0 shows that no half-written entry for a is left between the
            // root and b.
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(listed.out, "./\nb\n");
            auto b = run({"/usr/bin/tar", "-xOf", tmp / "a.tar", "b"});
            EXPECT_TRUE(b.out == testimg::file_bytes(spec.entries[2].data));
        }
        // A file written as it comes is taken back out of a regular file;
        // into a pipe it never got in: the same bytes either way, also
        // behind what standard output held before.
        std::string archive = read_file(tmp / "a.tar");
        // This run goes without -strict, so it ends with 0, while the archive it is compared with
        // comes from the strict round.
        auto piped = e2e::depack({"-n", "-p", "2", "-data-queue", c.queue, "-tar", "-", tmp / "img"});
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(piped.out == archive);
        // The word after the script becomes $0, here the binary. The braces give printf and depack
        // one open file and one offset, so the archive starts at byte 6; taking a file back out
        // must return to a position counted from there, not from the start of the file. With exec
        // the status is depack's own.
        auto behind = run({"/bin/sh", "-c",
                           "{ printf before; exec \"$0\" -n -data-queue \"$1\" -tar - \"$2\"; } > \"$3\"",
                           DEPACK_BIN, c.queue, tmp / "img", tmp / "behind.tar"});
        EXPECT_EQ(behind.status, 0) << behind.err;
        EXPECT_TRUE(read_file(tmp / "behind.tar") == "before" + archive);
    }
}

// A failed write of the archive ends the run with the reason.
TEST(TarFailures, AnArchiveThatCannotBeWrittenEndsTheRun) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    // Random data does not compress, so about 3 MiB really have to be written.
    spec.entries = {testimg::make_dir("/", 0755),
                    testimg::make_generated_file("/a", testimg::fill_kind::random, 3 << 20, 1)};
    testimg::write_image(spec, tmp / "img");
    // Every write to /dev/full fails with ENOSPC. Unlike a damaged file, this gives status 1 even
    // without -strict.
    auto r = e2e::depack({"-n", "-tar", "/dev/full", tmp / "img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("failed to write the archive /dev/full: No space left on device\n")) << r.err;
}

// A hard link to a file that was left out carries the file's data itself.
TEST(TarFailures, AHardLinkToAFileLeftOutIsNotALinkToNothing) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.opts.block_size = 4096;
    spec.entries = {testimg::make_dir("/", 0755), testimg::make_generated_file("/a", testimg::fill_kind::text, 9000, 1),
                    testimg::make_hardlink("/b", "/a")};
    testimg::layout where;
    testimg::make_image(spec, &where);
    // The first block of the 9000 bytes is hit. Both names share one inode, so b fails on the same
    // block when its data is tried in turn, and the archive keeps just the root.
    spec.dmg.patches.push_back({where.find("/a")->data_start, std::string(8, '\xff')});
    testimg::write_image(spec, tmp / "img");
    auto r = e2e::depack({"-n", "-tar", tmp / "a.tar", tmp / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Failed to write a, skipping\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to write b, skipping\n"), std::string::npos) << r.err;
    EXPECT_EQ(run({"/usr/bin/tar", "-tf", tmp / "a.tar"}).out, "./\n");
}

TEST(TarFailures, OptionsThatMakeNoSenseAreRefused) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.entries = {testimg::make_dir("/", 0755), testimg::make_file("/a", "x")};
    testimg::write_image(spec, tmp / "img");
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string me = DEPACK_BIN;
    // Shortened options are reported by their full names, such as -d as -dest and -ll as -lls. The
    // case with -f in front shows that a clash is found in either order.
    const refusal cases[] = {
        {{"-tar", "x.tar", "-d", "out"}, me + ": -dest cannot be used with -tar\n"},
        {{"-f", "-tar", "x.tar"}, me + ": -force cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-i"}, me + ": -info cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-linfo"}, me + ": -linfo cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-ls"}, me + ": -ls cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-lls"}, me + ": -lls cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-stat"}, me + ": -stat cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-scan"}, me + ": -scan cannot be used with -tar\n"},
        {{"-tar", "x.tar", "-json"}, me + ": -tar and -json cannot be used together\n"},
        {{"-json", "-d", "out"}, me + ": -dest cannot be used with -json\n"},
        {{"-json", "-ll"}, me + ": -lls cannot be used with -json\n"},
        {{"-json", "-li"}, me + ": -linfo cannot be used with -json\n"},
        {{"-json", "-force"}, me + ": -force cannot be used with -json\n"},
        {{"-json", "-sc"}, me + ": -scan cannot be used with -json\n"},
    };
    for (const refusal& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(tmp / "img");
        auto r = e2e::depack(args, false);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    // The name is relative, so a run that opened its archive before checking the options would
    // leave x.tar in the working directory.
    EXPECT_FALSE(kit_test::file_exists("x.tar"));
    auto missing = e2e::depack({"-tar"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, me + ": -tar missing filename\n");
}

// Runs depack with standard output on a terminal; its status and standard error.
std::pair<int, std::string> on_terminal(const std::vector<std::string>& args, const std::string& err_file) {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. A status of
    // -1 stands for no terminal at hand, and also for a child ended by a signal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, ""};
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(slave.c_str(), O_RDWR);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        std::string bin = DEPACK_BIN;
        argv.push_back(bin.data());
        // execv wants writable strings, so the arguments are copied; the copy must live until the
        // call, since argv holds pointers into it.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves the test's inherited buffers and exit
        // handlers alone in the child.
        _exit(127);
    }
    int status = 0;
    // The master stays open until the child has ended, so that its standard output remains a live
    // terminal. Nothing reads that side, so the helper suits runs that print little there.
    waitpid(pid, &status, 0);
    close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_file)};
}

TEST(TarFailures, NeverWritesToATerminal) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec;
    spec.entries = {testimg::make_dir("/", 0755), testimg::make_file("/a", "x")};
    testimg::write_image(spec, tmp / "img");
    const std::string me = DEPACK_BIN;
    auto [status, err] = on_terminal({"-tar", "-", tmp / "img"}, tmp / "err");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, me + ": will not write an archive to a terminal\n");
    // Opening /dev/ptmx yields a terminal too, which covers an archive given by path and needs no
    // child set up by hand.
    auto named = e2e::depack({"-tar", "/dev/ptmx", tmp / "img"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, me + ": will not write an archive to a terminal\n");
}

// A selection archives the names selected, with the directories that lead
// to them, as extraction makes them; names that match nothing are reported.
TEST(TarFailures, ASelectionArchivesWhatExtractionWouldMake) {
    kit_test::temp_dir tmp;
    testimg::image_spec spec = testimg::parse_description(
        "dir / mode=0755\ndir /etc\nfile /etc/passwd data=\"p\"\nfile /etc/group data=\"g\"\n"
        "dir /bin\nfile /bin/sh data=\"s\"\nfile /top data=\"t\"\n");
    testimg::write_image(spec, tmp / "img");
    // The names are given out of order, yet bin comes before etc in the archive. Naming bin takes
    // in bin/sh, whereas etc/passwd brings only its parent, so etc/group and top stay out. The
    // unmatched name turns the status into 2 because of -strict.
    auto r = e2e::depack({"-n", "-strict", "-tar", tmp / "a.tar", tmp / "img", "etc/passwd", "bin", "nothing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "nothing: not found in the image\n");
    EXPECT_EQ(run({"/usr/bin/tar", "-tf", tmp / "a.tar"}).out, "./\nbin/\nbin/sh\netc/\netc/passwd\n");
}

}  // namespace
