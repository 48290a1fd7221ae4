// The value of -offset: decimal or hexadecimal bytes with an optional
// binary suffix, or auto; everything else refused with its reason.
#include <gtest/gtest.h>

#include <string>

#include "depack/cli/offset.h"

using namespace depack;

namespace {

// Runs parse_offset over a table of texts and checks both the kind it returns and the number it
// stores. A kind other than bytes, auto included, must leave the caller's variable as it was.
TEST(OffsetValue, ReadsDecimalHexAndSuffixesAndRefusesTheRest) {
    struct value_case {
        const char* text;
        offset_value kind;
        uint64_t bytes = 0;
    };
    // A leading zero does not mean octal: 010 is ten. The largest value is 2^63 - 1, and it
    // applies after the suffix: 8589934591G is 2^63 - 2^30 and fits, while 8589934592G is exactly
    // 2^63 and is too large. A minus sign counts as negative only before a valid number; alone it
    // is not_number.
    const value_case cases[] = {
        {"0", offset_value::bytes, 0},
        {"123", offset_value::bytes, 123},
        {"010", offset_value::bytes, 10},
        {"0x1F", offset_value::bytes, 31},
        {"0X1f", offset_value::bytes, 31},
        {"4K", offset_value::bytes, 4096},
        {"4k", offset_value::bytes, 4096},
        {"3M", offset_value::bytes, 3u << 20},
        {"2G", offset_value::bytes, 2ull << 30},
        {"0x10K", offset_value::bytes, 16384},
        {"9223372036854775807", offset_value::bytes, 9223372036854775807ull},
        {"8589934591G", offset_value::bytes, 8589934591ull << 30},
        {"auto", offset_value::automatic},
        {"", offset_value::not_number},
        {"x", offset_value::not_number},
        {"0x", offset_value::not_number},
        {"K", offset_value::not_number},
        {"1.5", offset_value::not_number},
        {" 1", offset_value::not_number},
        {"+1", offset_value::not_number},
        {"1 ", offset_value::not_number},
        {"1KB", offset_value::not_number},
        {"12z", offset_value::not_number},
        {"0xG", offset_value::not_number},
        {"Auto", offset_value::not_number},
        {"-", offset_value::not_number},
        {"-1", offset_value::negative},
        {"-0x10", offset_value::negative},
        {"-4K", offset_value::negative},
        {"9223372036854775808", offset_value::too_large},
        {"0x8000000000000000", offset_value::too_large},
        {"99999999999999999999999", offset_value::too_large},
        {"8589934592G", offset_value::too_large},
        {"0x7FFFFFFFFFFFFFFFK", offset_value::too_large},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No row of the table yields 77, so finding it afterwards proves that nothing was stored.
        uint64_t bytes = 77;
        EXPECT_EQ(parse_offset(c.text, &bytes), c.kind);
        EXPECT_EQ(bytes, c.kind == offset_value::bytes ? c.bytes : 77u);
    }
}

}  // namespace
