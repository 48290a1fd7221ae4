// A failure that ends the run travels as a value: its text is exactly what
// the process used to write before it ended, and a failure recorded where
// it cannot be returned (a worker thread) is the first one kept, silences
// every later message and ends the waits of the main thread. Messages stop
// for the rest of the process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include "depack/extract/output/writers.h"
#include "test_run.h"
#include "depack/report/fatal.h"
#include "depack/report/report.h"

using namespace depack;

namespace {

TEST(Fatal, TextIsTheMessageOfEachKind) {
    EXPECT_FALSE(fatal{}.failed());
    EXPECT_EQ(fatal::aborting("reader: out of memory\n").text(), "FATAL ERROR aborting: reader: out of memory\n");
    EXPECT_EQ(fatal::aborting_format("%s: out of memory for the directory walk\n", "dir_scan").text(),
              "FATAL ERROR aborting: dir_scan: out of memory for the directory walk\n");
    EXPECT_EQ(fatal::plain("%s: -offset %s is negative\n", "depack", "-1").text(), "depack: -offset -1 is negative\n");
    fatal reported = fatal::reported();
    EXPECT_TRUE(reported.failed());
    EXPECT_EQ(reported.text(), "");
}

TEST(RunFailure, TheFirstIsKeptAndLaterMessagesStop) {
    depack_test::test_run run;
    failure_record& r = run.failure;
    EXPECT_FALSE(run_has_failed(r));
    EXPECT_FALSE(run_failure(r).failed());

    testing::internal::CaptureStderr();
    record_failure(r, fatal::aborting("deflator: out of memory allocating its buffer\n"));
    record_failure(r, fatal::aborting("writer: out of memory allocating its buffer\n"));
    report_error("Failed to write %s, skipping\n", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(run_has_failed(r));
    EXPECT_EQ(run_failure(r).text(), "FATAL ERROR aborting: deflator: out of memory allocating its buffer\n");
    // main still writes the failure itself.
    testing::internal::CaptureStderr();
    run_failure(r).print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FATAL ERROR aborting: deflator: out of memory allocating its buffer\n");

    // The main thread's waits end at once: there is nothing to wait for.
    dir_pending dir;
    dir.files = 1;
    wait_dir_files(run.tree, &dir);
    wait_all_files(run.tree);
}

}  // namespace
