// The shared block cache: many threads asking for the same blocks at once
// load each block once, its memory stays within its budget, and a damaged
// block is remembered as failed.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <thread>
#include <vector>

#include "depack/format/image.h"
#include "depackfs/block_cache.h"
#include "files.h"
#include "testimg.h"

namespace {

struct opened {
    kit_test::temp_dir tmp;
    testimg::layout where;
    int fd = -1;
    std::unique_ptr<depack::image> img;
    explicit opened(const std::string& description, bool damage = false) {
        std::string bytes = testimg::make_image(testimg::parse_description(description), &where);
        if (damage)
            for (int i = 2; i < 30; i++) bytes[where.entries.back().data_start + static_cast<uint64_t>(i)] ^= 0x5A;
        kit_test::write_file(tmp / "img", bytes);
        fd = open((tmp / "img").c_str(), O_RDONLY);
        auto o = depack::open_image(fd, 0, "img", false);
        img = std::move(o.value);
        EXPECT_FALSE(load_image_tables(*img).failed());
    }
    ~opened() { close(fd); }
};

const char* const two_files = R"(
version 4.0
block_size 4096
file /a fill=text size=200000 seed=1
file /b fill=text size=100000 seed=2
)";

std::vector<depackfs::block_key> keys_of(const testimg::entry_layout& e) {
    std::vector<depackfs::block_key> keys;
    uint64_t at = e.data_start;
    for (uint32_t w : e.block_words) {
        keys.push_back({at, w});
        at += w & 0xFFFFFF;
    }
    return keys;
}

TEST(BlockCache, ThreadsShareOneLoadOfEachBlock) {
    opened o(two_files);
    std::vector<depackfs::block_key> keys = keys_of(*o.where.find("/a"));
    depackfs::block_cache cache(*o.img, 64 << 20);
    std::vector<std::thread> threads;
    std::vector<int> bad(16, 0);
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (size_t i = 0; i < keys.size(); i++) {
                    const size_t length = i + 1 < keys.size() ? 4096 : 200000 % 4096;  // a short last block
                    auto b = cache.get(keys[i], static_cast<int>(length));
                    if (b->failed || b->bytes.size() != length) bad[static_cast<size_t>(t)]++;
                }
        });
    for (std::thread& t : threads) t.join();
    for (int n : bad) EXPECT_EQ(n, 0);
    depackfs::cache_figures f = cache.figures();
    EXPECT_EQ(f.misses, keys.size());  // every block loaded once
    EXPECT_EQ(f.hits, 16 * 3 * keys.size() - keys.size());
}

TEST(BlockCache, StaysWithinItsBudget) {
    opened o(two_files);
    std::vector<depackfs::block_key> keys = keys_of(*o.where.find("/a"));
    const uint64_t budget = 10 * 4096;
    depackfs::block_cache cache(*o.img, budget);
    for (int round = 0; round < 2; round++)
        for (const depackfs::block_key& k : keys) EXPECT_FALSE(cache.get(k, 4096)->failed);
    depackfs::cache_figures f = cache.figures();
    EXPECT_LE(f.peak, budget + 4096 + 64);  // a block being loaded is counted before room is made
    EXPECT_EQ(f.misses, 2 * keys.size());   // least recently used first: a cycle longer than the cache misses
    // Blocks read ahead are refused once they would pass the budget.
    for (const depackfs::block_key& k : keys_of(*o.where.find("/b")))
        if (cache.claim(k)) cache.fill(k, 4096);
    EXPECT_LE(cache.figures().peak, budget + 4096 + 64);
}

TEST(BlockCache, DamagedBlockIsRememberedAsFailed) {
    opened o(two_files, true);
    depackfs::block_key k = keys_of(*o.where.find("/b"))[0];
    depackfs::block_cache cache(*o.img, 1 << 20);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.get(k, 4096)->failed);
    EXPECT_TRUE(cache.get(k, 4096)->failed);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cache.figures().misses, 1u);
    EXPECT_NE(messages.find("uncompress failed"), std::string::npos) << messages;
}

}  // namespace
