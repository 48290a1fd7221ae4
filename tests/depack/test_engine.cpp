// Runs of depack inside one process, one after another: each run's engine
// owns its threads and ends them, so the next run starts from nothing and
// finds exactly its own image's tree and counts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "depack/cli/run.h"
#include "files.h"
#include "testimg.h"

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

struct outcome {
    int status;
    std::string out, err;
};

outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "depack");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = depack::run_depack(static_cast<int>(args.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

// The last lines of a run's summary, from "created %d files" on.
std::string summary_of(const std::string& out) {
    size_t at = out.find("created ");
    return at == std::string::npos ? out : out.substr(at);
}

TEST(EngineRuns, ManyRunsInOneProcessEachEndTheirThreads) {
    kit_test::temp_dir tmp;
    std::string small = tmp / "small.img", big = tmp / "big.img";
    testimg::write_image(testimg::parse_description("version 3.1\n"
                                                    "dir /d\n"
                                                    "file /d/a data=\"alpha\"\n"
                                                    "symlink /d/s target=a\n"),
                         small);
    testimg::write_image(testimg::parse_description("version 4.0\norder big\n"
                                                    "file /f data=\"forty\"\n"
                                                    "hardlink /g target=/f\n"
                                                    "fifo /p\n"),
                         big);
    // Taken after a first run: a sanitizer's runtime may start a thread of
    // its own with the process's first threads. A run that left threads
    // behind would then leave more at every round.
    int before = -1;
    for (int round = 0; round < 3; round++) {
        std::string one = tmp / ("one" + std::to_string(round)), two = tmp / ("two" + std::to_string(round));
        outcome a = run({"-n", "-p", "3", "-d", one, small});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(summary_of(a.out), "created 1 files\ncreated 2 directories\ncreated 1 symlinks\n"
                                     "created 0 devices\ncreated 0 fifos\n");
        EXPECT_EQ(kit_test::read_file(one + "/d/a"), "alpha");
        if (before < 0) before = thread_count();
        EXPECT_EQ(thread_count(), before) << "round " << round;

        outcome b = run({"-n", "-d", two, big});
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(summary_of(b.out), "created 1 files\ncreated 1 directories\ncreated 0 symlinks\n"
                                     "created 0 devices\ncreated 1 fifos\n");
        EXPECT_EQ(kit_test::read_file(two + "/g"), "forty");
        struct stat st;
        ASSERT_EQ(stat((two + "/g").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(thread_count(), before) << "round " << round;

        outcome listed = run({"-ls", small});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(thread_count(), before) << "round " << round;
    }

    // A run that ends early, after its threads started, ends them too; it
    // is the last of the process here, since a failed run keeps every later
    // message of the process quiet.
    kit_test::write_file(tmp / "plain", "");
    outcome failed = run({"-n", "-d", tmp / "plain/sub", small});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "dir_scan: failed to open directory " + (tmp / "plain/sub") +
                              ", because Not a directory\n");
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
