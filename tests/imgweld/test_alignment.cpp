#include <gtest/gtest.h>

#include "alignment.h"

namespace {

struct alignment_case {
    const char* text;
    INT32 result;
    INT32 value;  // for ALIGN_OK
};

TEST(ParseAlignment, DecimalAndHexadecimalOnly) {
    const alignment_case cases[] = {
        {"2048", ALIGN_OK, 2048},
        {"0x800", ALIGN_OK, 2048},
        {"0X1f", ALIGN_OK, 31},
        {"010", ALIGN_OK, 10},  // not octal
        {"+8", ALIGN_OK, 8},
        {"0", ALIGN_OK, 0},     // a number; the caller refuses it
        {"-4", ALIGN_OK, -4},
        {"-0x10", ALIGN_OK, -16},
        {"2147483647", ALIGN_OK, 2147483647},
        {"0x7fffffff", ALIGN_OK, 2147483647},
        {"-2147483648", ALIGN_OK, INT32_MIN},
        {"2147483648", ALIGN_OUT_OF_RANGE, 0},
        {"0x80000000", ALIGN_OUT_OF_RANGE, 0},
        {"-2147483649", ALIGN_OUT_OF_RANGE, 0},
        {"99999999999999999999999", ALIGN_OUT_OF_RANGE, 0},
        {"", ALIGN_NOT_NUMBER, 0},
        {"abc", ALIGN_NOT_NUMBER, 0},
        {"12x", ALIGN_NOT_NUMBER, 0},
        {"0x", ALIGN_NOT_NUMBER, 0},
        {"0x1g", ALIGN_NOT_NUMBER, 0},
        {" 8", ALIGN_NOT_NUMBER, 0},
        {"8 ", ALIGN_NOT_NUMBER, 0},
        {"--8", ALIGN_NOT_NUMBER, 0},
        {"-", ALIGN_NOT_NUMBER, 0},
        {"1e3", ALIGN_NOT_NUMBER, 0},
    };
    for (const alignment_case& c : cases) {
        INT32 value = 12345;
        EXPECT_EQ(ParseAlignment(c.text, &value), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.result == ALIGN_OK ? c.value : 12345) << '"' << c.text << '"';
    }
}

}  // namespace
