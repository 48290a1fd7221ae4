// depack's command line: usage text, option errors and exit statuses, the
// version block, the "to write" line, the summary, the processor line and
// the progress bar, run on images made by our writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/processors.h"
#include "files.h"
#include "run.h"
#include "testimg.h"
#include "test_e2e_extract_tree.h"

namespace {

// Runs the depack program as a separate process and checks its exit status, both output streams
// and the files it leaves. Most tests write an image into a temporary directory with testimg, call
// depack_run with the options to try and compare the text exactly, so a changed message or line
// order fails here. Several share small_image and its fixed counts, which the "to write" line and
// e2e::summary must match. Where part of the output depends on the machine or on a long notice, a
// test compares just a prefix or searches for the lines that matter.
const std::string depack = DEPACK_BIN;

// The whole text is compared, tabs included, so a change to an option's help has to be made here
// too. It starts with the program's path, as depack prints the name it was called by; depack is
// therefore defined first, since constants in one source file are initialised in order.
const std::string usage_text =
    "SYNTAX: " + depack + " [options] filesystem [directories or files to extract]\n"
    "\t-v[ersion]\t\tprint version, licence and copyright information\n"
    "\t-d[est] <pathname>\textract to <pathname>, default \"squashfs-root\"\n"
    "\t-n[o-progress]\t\tdon't display the progress bar\n"
    "\t-p[rocessors] <number>\tuse <number> processors.  By default will use\n"
    "\t\t\t\tnumber of processors available\n"
    "\t-i[nfo]\t\t\tprint files as they are extracted\n"
    "\t-li[nfo]\t\tprint files as they are extracted with file\n"
    "\t\t\t\tattributes (like ls -l output)\n"
    "\t-l[s]\t\t\tlist filesystem, but don't extract\n"
    "\t-ll[s]\t\t\tlist filesystem with file attributes (like\n"
    "\t\t\t\tls -l output), but don't extract\n"
    "\t-f[orce]\t\tif file already exists then overwrite\n"
    "\t-st[rict]\t\tend with status 2 when an entry could not be\n"
    "\t\t\t\tcreated or a name to extract is not in the\n"
    "\t\t\t\timage\n"
    "\t-s[tat]\t\t\tdisplay filesystem superblock information\n"
    "\t-e[f] <extract file>\tlist of directories or files to extract.\n"
    "\t\t\t\tOne per line\n"
    "\t-da[ta-queue] <size>\tSet data queue to <size> Mbytes.  Default 256\n"
    "\t\t\t\tMbytes\n"
    "\t-fr[ag-queue] <size>\tSet fragment queue to <size> Mbytes.  Default 256\n"
    "\t\t\t\tMbytes\n"
    "\t-r[egex]\t\ttreat extract names as POSIX regular expressions\n"
    "\t\t\t\trather than use the default shell wildcard\n"
    "\t\t\t\texpansion (globbing)\n"
    "\t-no[-xattrs]\t\tdo not restore extended attributes\n"
    "\t-o[ffset] <bytes>\tread the image at <bytes> of the file: decimal\n"
    "\t\t\t\tor 0x hex, K, M or G for multiples of 1024;\n"
    "\t\t\t\tauto takes the first squashfs superblock found\n"
    "\t-sc[an]\t\t\tlist every squashfs superblock found in the\n"
    "\t\t\t\tfile, one a line: offset (decimal and hex),\n"
    "\t\t\t\tbyte order, version, compressor (4.0), bytes\n"
    "\t\t\t\tused, inodes\n"
    "\t-t[ar] <file>\t\twrite the selected entries as one pax archive\n"
    "\t\t\t\tto <file> (- for standard output) instead\n"
    "\t\t\t\tof extracting\n"
    "\t-j[son]\t\t\tlist the image and the selected entries as\n"
    "\t\t\t\tJSON lines instead of extracting\n";

const std::string version_line = "depack version 3.4 (2008/08/26)\n";

// Puts the program's path in front of the arguments, so that a test lists only its options.
kit_test::run_result depack_run(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{depack};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit_test::run(argv, "", cwd);
}

// A small image: 4096-byte blocks, two files (one of them 4 blocks long with
// a fragment tail), a symbolic link and a fifo.
testimg::image_spec small_image()
{
    testimg::image_spec spec;
    // Fixes the block size on which the expected block counts rest.
    spec.opts.block_size = 4096;
    spec.opts.mkfs_time = 1262304000;
    spec.entries.push_back(testimg::make_dir("/d", 0755));
    spec.entries.push_back(testimg::make_file("/d/a", "hello"));
    // 12289 bytes make three full blocks and a tail of one byte, which counts as the fourth block.
    spec.entries.push_back(testimg::make_file("/b", std::string(3 * 4096 + 1, 'b')));
    spec.entries.push_back(testimg::make_symlink("/l", "d/a"));
    spec.entries.push_back(testimg::make_fifo("/f"));
    return spec;
}

TEST(Cli, UnknownOptionsAndNoImagePrintTheUsage)
{
    // The unknown option (or "" when the image is missing) and the arguments.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}}, {"-inf", {"-inf"}}, {"-lsx", {"-lsx"}}, {"--dest", {"--dest", "x"}}, {"-", {"-"}},
        {"", {"-n"}}, {"-bogus", {"-ls", "-bogus", "image"}}, {"-of", {"-of", "0", "image"}},
        {"-offsets", {"-offsets", "0", "image"}}, {"-sca", {"-sca", "image"}}, {"-scanx", {"-scanx", "image"}},
        {"--helpx", {"--helpx"}}, {"--help", {"-n", "--help"}}};
    // Option names must match in full: "-inf" and "-sca" are refused although longer forms exist.
    // "--help" is known only as the sole argument, so after "-n" it is an unknown option. "-n"
    // alone is valid but names no image, which gives the usage without a complaint.
    for (const auto& [unknown, args] : cases) {
        auto r = depack_run(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        std::string named = unknown.empty() ? "" : std::string(DEPACK_BIN) + ": unknown option '" + unknown + "'\n";
        EXPECT_EQ(r.err, named + usage_text) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
}

TEST(Cli, LongHelpAndVersionEndWithStatusZero)
{
    // Help that was asked for goes to standard output with status 0, while the same text after a
    // mistake goes to standard error with status 1.
    auto help = depack_run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text);
    EXPECT_EQ(help.err, "");
    auto version = depack_run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "depack (fwkit) 1.0.0\n");
    EXPECT_EQ(version.err, "");
}

TEST(Cli, VersionWithoutImageEndsWithStatusOne)
{
    // Unlike "--version", these forms are options of a normal run. Without an image the run ends
    // with status 1, but the version block takes the place of the usage text.
    for (const char* form : {"-version", "-v"}) {
        auto r = depack_run({form});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, version_line.size()), version_line);
        EXPECT_GT(r.out.size(), version_line.size());  // the licence notice follows
    }
}

TEST(Cli, OptionValueErrors)
{
    // None of the cases names an image, so a bad value must be reported before the missing image
    // is. Short forms are reported under the long name. An empty value falls under the lower
    // limit, like 0, while 99999999999 does not fit a 32-bit int and counts as invalid rather than
    // too large.
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-p", "0"}, "-processors should be 1 or larger"},
        {{"-processors", "-3"}, "-processors should be 1 or larger"},
        {{"-p", ""}, "-processors should be 1 or larger"},
        {{"-p", "4x"}, "-processors missing or invalid processor number"},
        {{"-p"}, "-processors missing or invalid processor number"},
        {{"-p", "99999999999"}, "-processors missing or invalid processor number"},
        {{"-p", "1025"}, "-processors should be 1024 or smaller"},
        {{"-da", "0"}, "-data-queue should be 1 Mbyte or larger"},
        {{"-data-queue", ""}, "-data-queue should be 1 Mbyte or larger"},
        {{"-da", "4x"}, "-data-queue missing or invalid queue size"},
        {{"-da"}, "-data-queue missing or invalid queue size"},
        {{"-fr", "0"}, "-frag-queue should be 1 Mbyte or larger"},
        {{"-frag-queue", ""}, "-frag-queue should be 1 Mbyte or larger"},
        {{"-fr", "4x"}, "-frag-queue missing or invalid queue size"},
        {{"-fr"}, "-frag-queue missing or invalid queue size"},
        {{"-dest"}, "-dest missing filename"},
        {{"-d"}, "-dest missing filename"},
        {{"-ef"}, "-ef missing filename"},
        {{"-e"}, "-ef missing filename"},
    };
    for (const auto& c : cases) {
        auto r = depack_run(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, depack + ": " + c.message + "\n") << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, ImageThatCannotBeOpenedOrRecognised)
{
    kit_test::temp_dir dir;
    auto r = depack_run({dir / "missing.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not open " + (dir / "missing.img") + ", because No such file or directory\n");
    EXPECT_EQ(r.out, "");

    // An empty file can be opened but holds no superblock, and the run must end before it makes
    // the destination.
    kit_test::write_file(dir / "empty.img", "");
    r = depack_run({"-d", dir / "out", dir / "empty.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't find a SQUASHFS superblock on " + (dir / "empty.img") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(kit_test::file_exists(dir / "out"));

    // An image read from a pipe cannot be read at any position.
    testimg::write_image(small_image(), dir / "img");
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for writing waits until someone reads it, and depack_run returns only when
    // depack has ended. The writer therefore has to be a process of its own.
    pid_t feeder = fork();
    if (feeder == 0) {
        int out = open(fifo.c_str(), O_WRONLY);
        std::string bytes = kit_test::read_file(dir / "img");
        // depack may close the pipe before taking everything, so a short or failed write is
        // expected and the result is dropped.
        ssize_t ignored = write(out, bytes.data(), bytes.size());
        (void)ignored;
        // _exit leaves out the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be printed twice.
        _exit(0);
    }
    r = depack_run({"-d", dir / "out", fifo});
    // The child may still be waiting in open or write, and waitpid would then never return.
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not read " + fifo +
                         ": the image must be a file that can be read at any position, not a pipe\n");
    EXPECT_FALSE(kit_test::file_exists(dir / "out"));
}

TEST(Cli, ListingIntoTheRootNamesPathsWithOneSlash)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    // Trailing slashes are dropped from the destination, so "out//" lists "out/b" and not
    // "out///b".
    for (const char* dest : {"/", "out/", "out//"}) {
        auto r = depack_run({"-ls", "-p", "1", "-d", dest, dir / "img"});
        EXPECT_EQ(r.status, 0);
        // For "/" the prefix is empty, so that "/b" gets one slash; the line for the root itself
        // still has to read "/".
        std::string root = dest[0] == '/' ? "" : "out";
        EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n4 inodes (7 blocks) to write\n\n" +
                             (root.empty() ? "/" : root) + "\n" + root + "/b\n" + root + "/d\n" + root +
                             "/d/a\n" + root + "/f\n" + root + "/l\n");
    }
}

TEST(Cli, SymbolicLinksGetTheirStoredTime)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/a", "x", 0644, 0, 0, 1000));
    testimg::entry link = testimg::make_symlink("/l", "a");
    // The link and its target get different times, so a time set through the link would show on
    // the file.
    link.mtime = 123456789;
    spec.entries.push_back(link);
    testimg::write_image(spec, dir / "img");
    auto r = depack_run({"-n", "-d", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat((dir / "out/l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtime, 123456789);
    // stat follows the link where lstat above did not, so this reads the time of "a".
    ASSERT_EQ(stat((dir / "out/l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);  // what it points to keeps its own
}

TEST(Cli, ExtractionPrintsTheToWriteLineAndTheSummary)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    // 4 inodes to write; 2 of them files with 1 + 4 blocks: 4 - 2 + 5 = 7.
    for (int p : {1, 3}) {
        std::string dest = dir / ("out" + std::to_string(p));
        auto r = depack_run({"-no-progress", "-p", std::to_string(p), "-dest", dest, dir / "img"});
        EXPECT_EQ(r.status, 0);
        std::string processor_line = p == 1 ? "Parallel depack: Using 1 processor\n"
                                            : "Parallel depack: Using 3 processors\n";
        // The counts are two files, two directories with the root among them, one symbolic link,
        // no device and one fifo.
        EXPECT_EQ(r.out, processor_line + "4 inodes (7 blocks) to write\n\n" + e2e::summary(2, 2, 1, 0, 1));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kit_test::read_file(dest + "/b"), std::string(3 * 4096 + 1, 'b'));
        EXPECT_EQ(kit_test::read_file(dest + "/d/a"), "hello");
    }
}

std::string processor_line(int n)
{
    return "Parallel depack: Using " + std::to_string(n) + " processor" + (n == 1 ? "" : "s") + "\n";
}

// By default one inflating thread per processor the process may use: its
// affinity mask counts, not the processors of the machine.
TEST(Cli, DefaultProcessorsAreThoseThisProcessMayUse)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    auto r = depack_run({"-n", "-d", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0);
    // Compares only the start of the output, because the number of processors differs between
    // machines.
    EXPECT_EQ(r.out.substr(0, processor_line(usable_processors()).size()), processor_line(usable_processors()));

    cpu_set_t mask;
    // Reads the mask of the test process, which a child inherits. The processors tried below are
    // taken from it, since number 0 may not be among them.
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE && mine.size() < 2; cpu++)
        if (CPU_ISSET(cpu, &mask)) mine.push_back(cpu);
    // With one usable processor only the first round runs; with two or more, the second round
    // allows two.
    for (size_t n = 1; n <= mine.size(); n++) {
        std::string list = std::to_string(mine[0]) + (n == 2 ? "," + std::to_string(mine[1]) : "");
        // For processors 0 and 1 the lists are "0" and "0,1". The list is part of the
        // destination's name too, so the second run does not meet a directory left by the first.
        auto narrowed = kit_test::run({"taskset", "-c", list, depack, "-n", "-d", dir / ("out" + list), dir / "img"});
        EXPECT_EQ(narrowed.status, 0) << narrowed.err;
        EXPECT_EQ(narrowed.out.substr(0, processor_line(static_cast<int>(n)).size()),
                  processor_line(static_cast<int>(n)));
    }
}

TEST(Cli, NoProgressBarWhenOutputIsNoTerminal)
{
    // Standard output is a file here: no bar, no carriage returns and no
    // word about the terminal's width.
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    // "-n" is left out on purpose: the bar is not switched off by an option, so it must stay away
    // because of where the output goes.
    auto r = depack_run({"-p", "2", "-d", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Parallel depack: Using 2 processors\n4 inodes (7 blocks) to write\n\n" +
                         e2e::summary(2, 2, 1, 0, 1));
}

TEST(Cli, ListingPrintsTheToWriteLineAndNoSummary)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    auto r = depack_run({"-ls", "-p", "1", "-d", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0);
    std::string root = dir / "out";
    // The listing is in name order, not in the order in which small_image adds its entries.
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n4 inodes (7 blocks) to write\n\n" + root +
                         "\n" + root + "/b\n" + root + "/d\n" + root + "/d/a\n" + root + "/f\n" +
                         root + "/l\n");
    EXPECT_FALSE(kit_test::file_exists(root));

    // -ls with -linfo: the long listing, still nothing created.
    r = depack_run({"-ls", "-linfo", "-d", root, dir / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" " + root + "/l -> d/a\n"), std::string::npos) << r.out;
    EXPECT_FALSE(kit_test::file_exists(root));
}

TEST(Cli, VersionThenImageExtracts)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    // With an image the version option does not end the run: the status is 0 and extraction goes
    // on after the notice.
    auto r = depack_run({"-v", "-n", "-p", "1", "-d", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, version_line.size()), version_line);
    // The licence notice stands between the version line and these lines, hence a search.
    EXPECT_NE(r.out.find("Parallel depack: Using 1 processor\n4 inodes (7 blocks) to write\n\n"),
              std::string::npos);
    EXPECT_EQ(kit_test::read_file(dir / "out/d/a"), "hello");
}

TEST(Cli, NamesAfterTheImageMayBeginWithADash)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/-x", "dash"));
    spec.entries.push_back(testimg::make_file("/y", "why"));
    testimg::write_image(spec, dir / "img");
    // Options end at the image, so "-x" is a name to extract here and not an unknown option. Only
    // that file is counted: one inode with one block.
    auto r = depack_run({"-n", "-p", "1", "-d", dir / "out", dir / "img", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n1 inodes (1 blocks) to write\n\n" +
                         e2e::summary(1, 1, 0, 0, 0));
    EXPECT_EQ(kit_test::read_file(dir / "out/-x"), "dash");
    EXPECT_FALSE(kit_test::file_exists(dir / "out/y"));
}

TEST(Cli, ADestinationThatCannotBeMadeEndsTheRunFirst)
{
    kit_test::temp_dir dir;
    testimg::write_image(small_image(), dir / "img");
    mkdir((dir / "out").c_str(), 0755);
    kit_test::write_file(dir / "file", "x");
    // "out" exists already and "-f" is not given; the other two paths have a missing parent and a
    // parent that is a file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "out", "File exists"},
        {dir / "missing/out", "No such file or directory"},
        {dir / "file/out", "Not a directory"}};
    for (const auto& [dest, reason] : cases) {
        auto r = depack_run({"-n", "-p", "1", "-d", dest, dir / "img"});
        EXPECT_EQ(r.status, 1) << dest;
        // The processor line is printed but the "to write" line is not, so the run stops before it
        // reports any work.
        EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n") << dest;
        EXPECT_EQ(r.err, "dir_scan: failed to open directory " + dest + ", because " + reason + "\n");
    }
    EXPECT_FALSE(kit_test::file_exists(dir / "out/d"));
    // -force takes a directory in place, never a file.
    auto r = depack_run({"-n", "-f", "-p", "1", "-d", dir / "file", dir / "img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dir_scan: failed to open directory " + (dir / "file") + ", because Not a directory\n");
}

TEST(Cli, RepeatedOptionsTakeTheLastValueAndEfFilesAddUp)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    for (const char* name : {"/one", "/two", "/three"})
        spec.entries.push_back(testimg::make_file(name, name));
    testimg::write_image(spec, dir / "img");
    kit_test::write_file(dir / "first", "one\n");
    kit_test::write_file(dir / "second", "three\n");
    // "-d" and "-dest" are the same option, and the later value wins. "-ef" and "-e" are the same
    // option too, but both lists count, so "one" and "three" are selected and "two" is not.
    auto r = depack_run({"-n", "-p", "1", "-d", dir / "unused", "-ef", dir / "first", "-e",
                         dir / "second", "-dest", dir / "out", dir / "img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Parallel depack: Using 1 processor\n2 inodes (2 blocks) to write\n\n" +
                         e2e::summary(2, 1, 0, 0, 0));
    EXPECT_FALSE(kit_test::file_exists(dir / "unused"));
    // Each file holds its own path as content, slash included, which shows that no two were mixed
    // up.
    EXPECT_EQ(kit_test::read_file(dir / "out/one"), "/one");
    EXPECT_EQ(kit_test::read_file(dir / "out/three"), "/three");
    EXPECT_FALSE(kit_test::file_exists(dir / "out/two"));
}

// Tiny caches (1 Mbyte: 8 blocks of 128 Kbytes) force entries to be reused
// while a file's blocks are still on their way, and 2000 small files
// sharing fragment blocks must all arrive under a low descriptor limit.
TEST(Cli, SmallCachesAndFewDescriptorsLoseNothing)
{
    kit_test::temp_dir dir;
    testimg::image_spec spec;
    spec.opts.block_size = 131072;
    // 40 * 131072 + 999 bytes make 41 blocks, about five times what the data cache holds. This
    // entry has to stay first, because the check at the end reads its content through entries[0].
    spec.entries.push_back(testimg::make_generated_file("/big", testimg::fill_kind::mixed,
                                                        40 * 131072 + 999, 7));
    for (int i = 0; i < 2000; i++)
        spec.entries.push_back(testimg::make_file("/small/" + std::to_string(i),
                                                  "file " + std::to_string(i) + "\n"));
    testimg::write_image(spec, dir / "img");
    // The limit is set in a shell, so it applies to depack and not to the test process. The
    // arguments after the script become $0, $1 and $2, which keeps paths with spaces whole, and
    // exec makes the exit status depack's own.
    auto r = kit_test::run({"/bin/sh", "-c",
                            "ulimit -n 64 && exec \"$0\" -n -p 4 -da 1 -fr 1 -d \"$1\" \"$2\"", depack,
                            dir / "out", dir / "img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 2001 files are the 2000 small ones and "/big"; the two directories are the root and
    // "/small", which no entry names by itself.
    EXPECT_NE(r.out.find(e2e::summary(2001, 2, 0, 0, 0)), std::string::npos) << r.out;
    EXPECT_EQ(kit_test::read_file(dir / "out/big"), testimg::file_bytes(spec.entries[0].data));
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(kit_test::read_file(dir / "out/small/" + std::to_string(i)),
                  "file " + std::to_string(i) + "\n");
}

}  // namespace
