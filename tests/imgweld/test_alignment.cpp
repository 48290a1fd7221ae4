#include <gtest/gtest.h>

#include <cstdint>

#include "imgweld/alignment.h"

namespace {

struct alignment_case {
    const char* text;
    alignment_status result;
    std::int32_t value;  // for ok
};

TEST(ParseAlignment, DecimalAndHexadecimalOnly) {
    const alignment_case cases[] = {
        {"2048", alignment_status::ok, 2048},
        {"0x800", alignment_status::ok, 2048},
        {"0X1f", alignment_status::ok, 31},
        {"010", alignment_status::ok, 10},  // not octal
        {"+8", alignment_status::ok, 8},
        {"0", alignment_status::ok, 0},     // a number; the caller refuses it
        {"-4", alignment_status::ok, -4},
        {"-0x10", alignment_status::ok, -16},
        {"2147483647", alignment_status::ok, 2147483647},
        {"0x7fffffff", alignment_status::ok, 2147483647},
        {"-2147483648", alignment_status::ok, INT32_MIN},
        {"2147483648", alignment_status::out_of_range, 0},
        {"0x80000000", alignment_status::out_of_range, 0},
        {"-2147483649", alignment_status::out_of_range, 0},
        {"99999999999999999999999", alignment_status::out_of_range, 0},
        {"", alignment_status::not_number, 0},
        {"abc", alignment_status::not_number, 0},
        {"12x", alignment_status::not_number, 0},
        {"0x", alignment_status::not_number, 0},
        {"0x1g", alignment_status::not_number, 0},
        {" 8", alignment_status::not_number, 0},
        {"8 ", alignment_status::not_number, 0},
        {"--8", alignment_status::not_number, 0},
        {"-", alignment_status::not_number, 0},
        {"1e3", alignment_status::not_number, 0},
    };
    for (const alignment_case& c : cases) {
        std::int32_t value = 12345;
        EXPECT_EQ(parse_alignment(c.text, value), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.result == alignment_status::ok ? c.value : 12345) << '"' << c.text << '"';
    }
}

}  // namespace
