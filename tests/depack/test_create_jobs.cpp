// The jobs write_file queues for the writer: one file_job, then one
// block_job per stored block, hole or fragment tail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "depack/extract/output/create.h"
#include "depack/extract/output/safe_path.h"
#include "depack/extract/output/writers.h"
#include "depack/format/inode.h"
#include "depack/format/squashfs.h"
#include "files.h"
#include "test_run.h"

using namespace depack;

namespace {

// The block list that fake_block_list hands out next. jobs_of sets it just before calling
// write_file.
std::vector<uint32_t> fake_words;

int fake_block_list(const image&, uint32_t* words, const unsigned char*, int count) {
    for (int i = 0; i < count; i++) words[i] = fake_words[i];
    return 1;
}

int fake_fragment(const image&, uint32_t fragment, uint64_t* start, int* size) {
    if (fragment != 7) return 0;
    *start = 900000;
    *size = 0x1000000 | 1234;
    return 1;
}

// A copy of the values in a block_job, with the cache entry reduced to its start and owner, so
// that a test can look at them after jobs_of has deleted the original.
struct job {
    int offset, length;
    int64_t start;  // -1 for a hole
    cache* owner;
};

class WriteFileJobs : public ::testing::Test {
protected:
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    // The run's image: only its block list and fragment slots are used. The
    // writers' queues are made and no writer runs: the test takes the jobs.
    depack_test::test_run run;
    queue* to_reader = nullptr;
    queue* to_writer = nullptr;
    cache* data_cache = nullptr;
    cache* fragment_cache = nullptr;

    void SetUp() override {
        run.image.img.s_ops.read_block_list = fake_block_list;
        run.image.img.s_ops.read_fragment = fake_fragment;
        run.blocks.to_reader.reset(queue_init(1000));
        to_reader = run.blocks.to_reader.get();
        run.blocks.data_cache.reset(cache_init(to_reader, 4096, 100));
        run.blocks.fragment_cache.reset(cache_init(to_reader, 4096, 100));
        data_cache = run.blocks.data_cache.get();
        fragment_cache = run.blocks.fragment_cache.get();
        ASSERT_FALSE(make_writer_queues(run.tree, 1).failed());
        to_writer = run.tree.writers.queues[0].get();
        mkdir(dest.c_str(), 0755);
        set_destination(run.tree.entries.dest, dest.c_str());
    }

    // Runs write_file and takes back what it queued.
    std::vector<job> jobs_of(int64_t size, std::vector<uint32_t> words, int fragment_bytes = 0,
                             int fragment_offset = 0) {
        auto inode = std::make_unique<inode_record>();
        std::memset(inode.get(), 0, sizeof(inode_record));
        inode->type = SQUASHFS_FILE_TYPE;
        inode->data = size;
        inode->blocks = static_cast<int>(words.size());
        inode->start = 1000;
        inode->fragment = fragment_bytes ? 7 : 0xFFFFFFFF;
        inode->fragment_bytes = fragment_bytes;
        inode->offset = fragment_offset;
        inode->mode = 0644;
        fake_words = words;
        EXPECT_EQ(write_file(run.tree, inode.get(), (dest + "/f").c_str()).value, 1);
        finish_files(run.tree);
        auto* file = static_cast<file_job*>(queue_get(to_writer));
        EXPECT_EQ(file->file_size, size);
        EXPECT_EQ(file->path, dest + "/f");
        std::vector<job> out;
        for (int i = 0; i < file->blocks; i++) {
            auto* b = static_cast<block_job*>(queue_get(file->block_jobs));
            out.push_back({b->offset, b->length, b->entry ? b->entry->start : -1,
                           b->entry ? b->entry->owner : nullptr});
            delete b;
        }
        close(file->fd);
        queue_destroy(file->block_jobs);
        delete file;
        while (to_reader->head != to_reader->tail) queue_get(to_reader);  // nobody reads here
        return out;
    }
};

TEST_F(WriteFileJobs, WholeBlocksWithoutFragment) {
    auto jobs = jobs_of(2 * 4096, {100, 200});
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].length, 4096);
    EXPECT_EQ(jobs[1].length, 4096);
    EXPECT_EQ(jobs[0].start, 1000);
    // Positions add up the stored lengths, 1000 + 100 = 1100, while the job's length is the 4096
    // bytes that the block fills in the file.
    EXPECT_EQ(jobs[1].start, 1100);
    EXPECT_EQ(jobs[1].owner, data_cache);
}

TEST_F(WriteFileJobs, ShortLastBlockAndHoles) {
    // A hole in the middle does not move the position of the next stored block;
    // bit 24 (stored uncompressed) is not part of the stored length.
    auto jobs = jobs_of(3 * 4096 + 10, {0x1000000 | 300, 0, 50, 7});
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].start, 1000);
    EXPECT_EQ(jobs[1].start, -1);
    EXPECT_EQ(jobs[1].length, 4096);
    // The first block's word gives 300 once bit 24 is dropped, so this one starts at 1000 + 300.
    // The hole adds nothing, and the next block starts at 1300 + 50 = 1350.
    EXPECT_EQ(jobs[2].start, 1300);
    EXPECT_EQ(jobs[3].start, 1350);
    EXPECT_EQ(jobs[3].length, 10);
}

TEST_F(WriteFileJobs, TailInAFragment) {
    auto jobs = jobs_of(4096 + 33, {100}, 33, 500);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].length, 4096);
    // The tail is 33 bytes from offset 500 of the fragment block, and it is read through
    // fragment_cache, not data_cache.
    EXPECT_EQ(jobs[1].offset, 500);
    EXPECT_EQ(jobs[1].length, 33);
    EXPECT_EQ(jobs[1].start, 900000);
    EXPECT_EQ(jobs[1].owner, fragment_cache);
}

TEST_F(WriteFileJobs, EmptyFile) {
    EXPECT_TRUE(jobs_of(0, {}).empty());
    EXPECT_EQ(kit_test::read_file(dest + "/f"), "");
}

// A fragment entry that cannot be looked up fails the file before anything is queued.
TEST_F(WriteFileJobs, BadFragmentFailsTheFile) {
    auto inode = std::make_unique<inode_record>();
    std::memset(inode.get(), 0, sizeof(inode_record));
    inode->data = 20;
    inode->fragment = 3;
    inode->fragment_bytes = 20;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_file(run.tree, inode.get(), (dest + "/bad").c_str()).value, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write " + dest + "/bad, skipping\n");
    EXPECT_FALSE(kit_test::file_exists(dest + "/bad"));
    EXPECT_EQ(to_writer->head, to_writer->tail);
}

}  // namespace
