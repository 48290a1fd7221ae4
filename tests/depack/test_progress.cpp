// The progress bar's line.
#include <gtest/gtest.h>

#include <string>

#include "depack/extract/walk/progress.h"

using namespace depack;

namespace {

// Draws once and returns the output; a spinner of -1 keeps the current one.
std::string draw(int64_t current, int64_t max, int width, int spinner = 0)
{
    if (spinner >= 0)
        rotate = spinner;
    testing::internal::CaptureStdout();
    progress_bar(current, max, width);
    return testing::internal::GetCapturedStdout();
}

TEST(ProgressBar, HalfWayLineOfEightyColumns)
{
    std::string line = draw(617, 1234, 80);
    std::string expected = "\r[" + std::string(30, '=') + "|" + std::string(31, ' ') + "]  617/1234  50%";
    EXPECT_EQ(line, expected);
    EXPECT_EQ(line.size() - 1, 79u);  // after the carriage return: width - 1, never wraps
}

TEST(ProgressBar, CompleteBarFillsTheRoom)
{
    std::string line = draw(1234, 1234, 80, 3);
    EXPECT_EQ(line, "\r[" + std::string(61, '=') + "\\] 1234/1234 100%");
}

TEST(ProgressBar, SpinnerTurnsThroughFourCharacters)
{
    const char expected[] = "|/-\\|";
    rotate = 0;
    for (int step = 0; step < 5; step++) {
        std::string line = draw(0, 9, 30, -1);
        EXPECT_EQ(line[2], expected[step]) << "step " << step;  // "\r[" then no "=" yet
        sigalrm_handler(SIGALRM);
    }
}

TEST(ProgressBar, EdgeCases)
{
    struct {
        int64_t current, max;
        int width;
        std::string expected;
    } cases[] = {
        // 2 * 5 + 11 = 21 columns needed: too narrow, nothing drawn.
        {5, 12345, 20, ""},
        // Exactly enough room: no "=" and no blank, just the spinner.
        {5, 12345, 21, "\r[|]     5/12345   0%"},
        // More done than counted: the two numbers on a line of their own.
        {7, 5, 80, "7 5\n"},
        {3, 0, 80, "3 0\n"},
        // Nothing to write at all: drawn as complete, no division by zero.
        {0, 0, 20, "\r[=======|] 0/0 100%"},
        {0, 0, 12, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(draw(c.current, c.max, c.width), c.expected)
            << c.current << "/" << c.max << " in " << c.width;
    }
}

}  // namespace
