// Loads and stores of 16-, 32- and 64-bit integers in both byte orders, at
// unaligned positions, and at compile time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace {

// Compile-time assertions compare loads from one shared byte table with literal values, so a wrong
// load stops the build before a test can run. The run-time test then goes through a table of store
// and load pairs, writing each value into a guarded buffer and reading it back. Both start one
// byte into their array, and the leading byte there appears in none of the expected values, so an
// offset slip changes the result.
constexpr std::uint8_t BYTES[9] = {0xee, 0x01, 0x82, 0x03, 0x84, 0x05, 0x86, 0x07, 0xf8};

// Every function is usable in a constant expression.
static_assert(load_le16(BYTES + 1) == 0x8201);
static_assert(load_be16(BYTES + 1) == 0x0182);
static_assert(load_le32(BYTES + 1) == 0x84038201u);
static_assert(load_be32(BYTES + 1) == 0x01820384u);
static_assert(load_le64(BYTES + 1) == 0xf807860584038201ull);
static_assert(load_be64(BYTES + 1) == 0x01820384058607f8ull);
// A store needs writable memory, so a lambda called on the spot holds the array; b{} zeroes it, as
// constant evaluation before C++20 rejects uninitialized locals.
static_assert([] {
    std::array<std::uint8_t, 8> b{};
    store_be64(b.data(), 0x0102030405060708ull);
    return b[0] == 1 && b[7] == 8 && load_be64(b.data()) == 0x0102030405060708ull;
}());

// Stores write exactly their bytes, in their order, and nothing around
// them; a load of what was stored gives the value back.
TEST(Bytes, StoresWriteTheirBytesInOrderAndLoadsReadThemBack) {
    struct store_case {
        const char* name;
        // One 64-bit signature serves all widths: the narrower functions are wrapped in
        // captureless lambdas that cast, the 64-bit ones fit as they are.
        void (*store)(std::uint8_t*, std::uint64_t);
        std::uint64_t (*load)(const std::uint8_t*);
        std::uint64_t value;
        // Elements from width on are zero and are not compared.
        std::array<std::uint8_t, 8> expected;
        int width;
    };
    const store_case cases[] = {
        {"le16", [](std::uint8_t* p, std::uint64_t v) { store_le16(p, static_cast<std::uint16_t>(v)); },
         [](const std::uint8_t* p) -> std::uint64_t { return load_le16(p); }, 0xa1b2, {0xb2, 0xa1}, 2},
        {"be16", [](std::uint8_t* p, std::uint64_t v) { store_be16(p, static_cast<std::uint16_t>(v)); },
         [](const std::uint8_t* p) -> std::uint64_t { return load_be16(p); }, 0xa1b2, {0xa1, 0xb2}, 2},
        {"le32", [](std::uint8_t* p, std::uint64_t v) { store_le32(p, static_cast<std::uint32_t>(v)); },
         [](const std::uint8_t* p) -> std::uint64_t { return load_le32(p); }, 0xa1b2c3d4, {0xd4, 0xc3, 0xb2, 0xa1}, 4},
        {"be32", [](std::uint8_t* p, std::uint64_t v) { store_be32(p, static_cast<std::uint32_t>(v)); },
         [](const std::uint8_t* p) -> std::uint64_t { return load_be32(p); }, 0xa1b2c3d4, {0xa1, 0xb2, 0xc3, 0xd4}, 4},
        {"le64", store_le64, load_le64, 0x8192a3b4c5d6e7f0ull, {0xf0, 0xe7, 0xd6, 0xc5, 0xb4, 0xa3, 0x92, 0x81}, 8},
        {"be64", store_be64, load_be64, 0x8192a3b4c5d6e7f0ull, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf0}, 8},
    };
    for (const store_case& c : cases) {
        std::array<std::uint8_t, 11> buf;
        buf.fill(0x5a);
        c.store(buf.data() + 1, c.value);  // unaligned on purpose
        EXPECT_EQ(buf[0], 0x5a) << c.name;
        for (int i = 0; i < c.width; i++) EXPECT_EQ(buf[1 + i], c.expected[i]) << c.name << " byte " << i;
        // For width 2 this covers indices 3 to 10, for width 8 only 9 and 10.
        for (std::size_t i = 1 + c.width; i < buf.size(); i++) EXPECT_EQ(buf[i], 0x5a) << c.name << " after";
        EXPECT_EQ(c.load(buf.data() + 1), c.value) << c.name;
    }
}

}  // namespace
