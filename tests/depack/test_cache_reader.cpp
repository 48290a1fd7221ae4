// The reader and inflating threads: stored blocks are passed on as they
// are, compressed ones are inflated, and failures mark the entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "depack/extract/pipeline/pipeline.h"
#include "files.h"
#include "test_run.h"

using namespace depack;

namespace {

constexpr int BLOCK = 4096;
constexpr uint32_t STORED = 1u << 24;

std::string deflated(const std::string& plain)
{
    uLongf room = compressBound(plain.size());
    std::string out(room, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &room,
             reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    out.resize(room);
    return out;
}

// The image file holds: a stored block at 0, a compressed block after it,
// then bytes that are no zlib stream. One reader and one inflating thread
// serve every test of the program.
struct reader_fixture : ::testing::Test {
    static inline kit_test::temp_dir* dir = nullptr;
    static inline depack_test::test_pipeline* run = nullptr;
    static inline cache* blocks = nullptr;
    static inline const std::string stored = std::string(BLOCK, 's');
    static inline const std::string plain = std::string(3000, 'p') + "end";
    static inline const std::string packed = deflated(plain);

    static void SetUpTestSuite()
    {
        dir = new kit_test::temp_dir;
        kit_test::write_file(*dir / "img", stored + packed + std::string(100, 'j'));
        // The run's image: its file, read at block positions.
        run = new depack_test::test_pipeline(BLOCK, 12, open((*dir / "img").c_str(), O_RDONLY));
        ASSERT_FALSE(start_pipeline(run->blocks, 8, 8, 1).failed());
        blocks = run->blocks.data_cache.get();
        // Stored blocks are read into memory here, not left in the image.
        blocks->stored_in_image = 0;
    }

    static void TearDownTestSuite()
    {
        int fd = run->image.img.fd;
        delete run;  // ends and joins the reader and the inflating thread
        close(fd);
        delete dir;
    }

    // Distinct positions per request keep every request a miss.
    cache_block* fetch(int64_t start, uint32_t word)
    {
        cache_block* entry = cache_get(blocks, start, word);
        cache_block_wait(entry);
        return entry;
    }
};

TEST_F(reader_fixture, StoredBlockIsReadyWithoutInflating)
{
    auto inflations_queued = [] {
        queue* to_deflate = run->blocks.to_deflate.get();
        pthread_mutex_lock(&to_deflate->lock);
        int tail = to_deflate->tail;
        pthread_mutex_unlock(&to_deflate->lock);
        return tail;
    };
    int before = inflations_queued();
    cache_block* entry = fetch(0, STORED | BLOCK);
    EXPECT_EQ(entry->error, 0);
    EXPECT_EQ(std::string(entry->buffer.get(), BLOCK), stored);
    EXPECT_EQ(inflations_queued(), before);  // never passed to an inflating thread
}

TEST_F(reader_fixture, CompressedBlockIsInflatedAndBadStreamsFail)
{
    cache_block* entry = fetch(BLOCK, static_cast<uint32_t>(packed.size()));
    EXPECT_EQ(entry->error, 0);
    EXPECT_EQ(std::string(entry->buffer.get(), plain.size()), plain);

    testing::internal::CaptureStderr();
    cache_block* bad = fetch(BLOCK + packed.size(), 100);
    EXPECT_EQ(bad->error, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zlib::uncompress failed, unknown error -3\n");
}

TEST_F(reader_fixture, BlockLongerThanTheBufferIsRefusedUnread)
{
    testing::internal::CaptureStderr();
    cache_block* entry = fetch(1 << 20, STORED | (BLOCK + 1));
    EXPECT_EQ(entry->error, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reader: block at 1048576 is 4097 bytes long, more than the block size 4096\n");
}

}  // namespace
