// inflate_zlib gives zlib's one-shot statuses and lengths, so that a damaged
// block is reported with the same message whichever inflater runs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "depack/format/inflate_zlib.h"

using namespace depack;

namespace {

// Feeds the same zlib streams, whole, cut, damaged or with too little room, to inflate_zlib and to
// zlib's uncompress, and requires the same answer from both. The streams are built from seeded
// random words, so a failing case comes back on the next run. Each decoder is wrapped to return a
// pair of status and length, which lets two answers be compared in one step.
std::string deflated(const std::string& plain)
{
    uLongf room = compressBound(plain.size());
    std::string out(room, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &room, reinterpret_cast<const Bytef*>(plain.data()),
             plain.size());
    out.resize(room);
    return out;
}

// zlib's own answer for the same input: status and length.
std::pair<int, size_t> by_zlib(const std::string& in, size_t capacity)
{
    std::string out(capacity, '\0');
    uLongf produced = capacity;
    int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &produced,
                            reinterpret_cast<const Bytef*>(in.data()), in.size());
    // The length has a meaning for Z_OK alone. After a failure zlib may leave a partial count in
    // produced, so both wrappers turn it into 0 and the pairs stay comparable.
    return {status, status == Z_OK ? produced : 0};
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::pair<int, size_t> by_inflate_zlib(const std::string& in, size_t capacity)
{
    std::string out(capacity, '\0');
    size_t produced = 0;
    int status = inflate_zlib(bytes(in), in.size(), bytes(out), capacity, &produced);
    return {status, status == Z_OK ? produced : 0};
}

std::string words(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    static const char* const list[] = {"block", "inode", "the ", "fragment ", "\n", "data "};
    std::string out;
    while (out.size() < n) out += list[random() % 6];
    out.resize(n);
    return out;
}

TEST(InflateZlib, SameStatusAndLengthAsZlib)
{
    std::string plain = words(20000, 1);
    std::string packed = deflated(plain);
    std::string bad_check = packed;
    // A zlib stream ends in the Adler-32 of the plain text, so this leaves the compressed data
    // intact and spoils the check value alone.
    bad_check.back() ^= 1;
    struct {
        const char* what;
        std::string in;
        size_t capacity;
        int status;
    } cases[] = {
        {"whole stream", packed, 32768, Z_OK},
        {"exact room", packed, plain.size(), Z_OK},
        {"too little room", packed, plain.size() - 1, Z_BUF_ERROR},
        {"trailing bytes", packed + "junk", 32768, Z_OK},
        {"cut short", packed.substr(0, packed.size() / 2), 32768, Z_DATA_ERROR},
        {"no bytes", "", 32768, Z_DATA_ERROR},
        {"not a stream", std::string(100, 'j'), 32768, Z_DATA_ERROR},
        {"wrong check value", bad_check, 32768, Z_DATA_ERROR},
        {"empty stream", deflated(""), 16, Z_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto expected = by_zlib(c.in, c.capacity);
        // Holds zlib itself to the table first; otherwise a case could pass with both decoders
        // agreeing on a status other than the one it is meant to show.
        EXPECT_EQ(expected.first, c.status);
        EXPECT_EQ(by_inflate_zlib(c.in, c.capacity), expected);
    }
    std::string out(plain.size(), '\0');
    size_t produced = 0;
    ASSERT_EQ(inflate_zlib(bytes(packed), packed.size(), bytes(out), out.size(), &produced), Z_OK);
    EXPECT_EQ(out, plain);
}

// Damaged streams: one flipped byte anywhere gives zlib's status.
TEST(InflateZlib, FlippedBytesGiveZlibsStatus)
{
    std::string packed = deflated(words(8000, 2));
    std::mt19937 random(3);
    for (int i = 0; i < 2000; i++) {
        std::string in = packed;
        // The mask is 1 to 255 and never 0, so the chosen byte really changes.
        in[random() % in.size()] ^= static_cast<char>(1 + random() % 255);
        // 4000 is half the plain length, so in those runs the output can fill up before the damage
        // is reached.
        size_t capacity = random() % 2 ? 8000 : 4000;
        SCOPED_TRACE(i);
        EXPECT_EQ(by_inflate_zlib(in, capacity).first, by_zlib(in, capacity).first);
    }
}

}  // namespace
