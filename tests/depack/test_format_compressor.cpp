// The decompressor interface: choosing one from the compression id, and
// each compressor's inflation of good, overlong and damaged blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "depack/format/compressor.h"

using namespace depack;

namespace {

using testimg::compressor;

// Compresses text, inflates it through the matching decompressor and compares the result, the
// bytes and the error text. Compression settings come from with, and inflate_with makes the call
// and captures what it prints. The table is indexed by id minus one, which the first test checks
// and the second relies on; a null inflate pointer marks a compressor that the build lacks. The
// legacy decompressor stands outside the table and picks its method block by block.
testimg::compression with(compressor kind, int level) {
    testimg::compression how;
    how.kind = kind;
    how.level = level;
    return how;
}

struct captured {
    int result;
    std::string err;
};

// Returns the decompressor's result, -1 on failure. out is written only on success, so a failed
// call leaves the caller's string as it was.
captured inflate_with(const decompressor& d, const std::string& in, int room, std::string* out = nullptr) {
    // Holds 16 bytes more than the decompressor is told about, so a write slightly past room still
    // lands in this buffer.
    std::vector<unsigned char> buffer(static_cast<size_t>(room) + 16);
    testing::internal::CaptureStderr();
    int n = d.inflate(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), buffer.data(),
                      room);
    std::string err = testing::internal::GetCapturedStderr();
    if (out && n >= 0) out->assign(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
    return {n, err};
}

TEST(ChooseDecompressor, UnknownIdsAndCompressorsTheBuildLacks) {
    auto refusal = [](const decompressor* table, int id) {
        fallible<const decompressor*> chosen = choose_decompressor(table, SQUASHFS_COMPRESSIONS, id, "img");
        EXPECT_EQ(chosen.value, nullptr) << id;
        return chosen.error.text();
    };
    EXPECT_EQ(refusal(decompressors, 7), "Filesystem on img uses an unknown compression id 7\n");
    EXPECT_EQ(refusal(decompressors, 0), "Filesystem on img uses an unknown compression id 0\n");

    decompressor without_xz[SQUASHFS_COMPRESSIONS];
    // Works on a copy, because the other tests use the shared table. Index 3 is id 4, xz.
    std::copy(decompressors, decompressors + SQUASHFS_COMPRESSIONS, without_xz);
    without_xz[3].inflate = nullptr;
    EXPECT_EQ(refusal(without_xz, 4), "Filesystem on img is xz compressed, but this depack was built without xz support\n");
    fallible<const decompressor*> gzip = choose_decompressor(without_xz, SQUASHFS_COMPRESSIONS, 1, "img");
    EXPECT_FALSE(gzip.error.failed());
    // The result points into the table that was passed in, so that table must outlive it.
    EXPECT_EQ(gzip.value, &without_xz[0]);
    for (int id = 1; id <= SQUASHFS_COMPRESSIONS; id++) EXPECT_EQ(decompressors[id - 1].id, id);
}

// Every compressor the build has: a block inflates to its bytes; one room
// short is too little; a block cut short fails; each with its message.
TEST(Decompressors, GoodOverlongAndDamagedBlocks) {
    std::string text;
    for (int i = 0; text.size() < 5000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of the block\n";
    for (int id = 1; id <= SQUASHFS_COMPRESSIONS; id++) {
        const decompressor& d = decompressors[id - 1];
        SCOPED_TRACE(d.name);
        // Skips a compressor that either side lacks: depack to inflate the block or the test
        // library to make it.
        if (d.inflate == nullptr || !testimg::compressor_built(static_cast<compressor>(id))) continue;
        std::string packed = testimg::compress_bytes(text, with(static_cast<compressor>(id), 6));
        std::string out;
        captured good = inflate_with(d, packed, 8192, &out);
        EXPECT_EQ(good.result, static_cast<int>(text.size()));
        EXPECT_EQ(good.err, "");
        EXPECT_EQ(out, text);

        // The entry with id 1 reports its errors under the name zlib and not under its own.
        std::string prefix = id == 1 ? "zlib" : d.name;
        captured tight = inflate_with(d, packed, static_cast<int>(text.size()) - 1);
        EXPECT_EQ(tight.result, -1);
        EXPECT_EQ(tight.err, prefix + "::uncompress failed, not enough room in output buffer\n");

        // Cut short: not every compressor checks its data, but each notices a stream that ends early.
        captured bad = inflate_with(d, packed.substr(0, packed.size() / 2), 8192);
        EXPECT_EQ(bad.result, -1);
        // Only the start of the message is compared, since the reason after it depends on the
        // compressor.
        EXPECT_EQ(bad.err.rfind(prefix + "::uncompress failed, ", 0), 0u) << bad.err;
    }
}

// Versions 1 to 3: zlib, or LZMA alone where the zlib header check fails.
TEST(Decompressors, LegacyBlocksAreZlibOrLzmaBlockByBlock) {
    std::string text(3000, 'x');
    std::string out;
    captured z = inflate_with(legacy_decompressor, testimg::compress_bytes(text, with(compressor::gzip, 9)), 8192, &out);
    EXPECT_EQ(z.result, 3000);
    EXPECT_EQ(out, text);
    // Without LZMA the rest of the test is left out, the block that is neither kind included.
    if (!testimg::compressor_built(compressor::lzma)) return;
    captured l = inflate_with(legacy_decompressor, testimg::compress_bytes(text, with(compressor::lzma, 6)), 8192, &out);
    EXPECT_EQ(l.result, 3000);
    // The zlib attempt that failed first must leave no message once LZMA succeeds.
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(out, text);
    // Neither: reported as zlib always did.
    captured neither = inflate_with(legacy_decompressor, std::string(20, '\xff'), 8192);
    EXPECT_EQ(neither.result, -1);
    EXPECT_EQ(neither.err, "zlib::uncompress failed, unknown error -3\n");
}

}  // namespace
