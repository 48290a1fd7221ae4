// The writer thread: block order, holes, failed blocks, the end-of-run
// answer, the writer queue's size under a low descriptor limit, and the
// writers' niceness.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "depack/extract/output/safe_path.h"
#include "depack/extract/output/writers.h"
#include "files.h"
#include "test_run.h"

using namespace depack;

namespace {

constexpr int BLOCK = 4096;

// Runs the writer threads alone, fed by hand-made jobs and entries of a
// cache that nobody reads for. The run's image: only its block size is used.
struct writer_fixture : ::testing::Test {
    kit_test::temp_dir dir;
    depack_test::test_run run{BLOCK, 12};
    queue_ptr to_reader{queue_init(256)};
    cache_ptr owned{cache_init(to_reader.get(), BLOCK, 64)};
    cache* blocks = owned.get();

    void SetUp() override
    {
        ASSERT_FALSE(start_writers(run.tree, 1, WRITER_THREADS).failed());
    }

    // The writers end before the cache whose entries they hold.
    void TearDown() override
    {
        stop_writers(run.tree);
    }

    // Queues a file whose blocks are given as strings; "" is a hole of
    // `hole_length` bytes, a string starting with "!" a block that failed.
    std::string queue_file(const std::string& name, const std::vector<std::string>& parts,
                           int64_t size, int hole_length = BLOCK)
    {
        std::string path = dir / name;
        auto* job = new file_job;
        job->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        job->blocks = static_cast<int>(parts.size());
        job->file_size = size;
        job->mode = 0644;
        job->uid = getuid();
        job->gid = getgid();
        job->time = 1000000000;
        job->path = path;
        EXPECT_FALSE(::queue_file(run.tree, job).failed());
        static int64_t position = 0;
        for (const std::string& part : parts) {
            auto* block = new block_job{0, hole_length, nullptr};
            if (!part.empty()) {
                position += BLOCK;
                block->entry = cache_get(blocks, position, BLOCK);
                queue_get(to_reader.get());
                memcpy(block->entry->buffer.get(), part.data(), part.size());
                block->length = static_cast<int>(part.size());
                cache_block_ready(block->entry, part[0] == '!');
            }
            queue_block(run.tree, job, block);  // the last one may let the writer free the job
        }
        return path;
    }

    void drain()
    {
        finish_writers(run.tree);
    }
};

int64_t allocated_bytes(const std::string& path)
{
    struct stat st;
    stat(path.c_str(), &st);
    return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST_F(writer_fixture, WritesBlocksInOrderWithHolesBetweenThem)
{
    std::string a(BLOCK, 'a'), c(100, 'c');
    std::string path = queue_file("middle-hole", {a, "", "", c}, 3 * BLOCK + 100);
    drain();
    EXPECT_EQ(kit_test::read_file(path), a + std::string(2 * BLOCK, '\0') + c);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    if (!run.tree.writers.lseek_broken) {
        EXPECT_LT(allocated_bytes(path), 3 * BLOCK);
    }
}

TEST_F(writer_fixture, FileEndingInAHoleGetsItsFullLength)
{
    std::string a(BLOCK, 'x');
    std::string tail = queue_file("tail-hole", {a, ""}, BLOCK + 10, 10);
    std::string only = queue_file("all-holes", {"", "", ""}, 3 * BLOCK, BLOCK);
    std::string empty = queue_file("empty", {}, 0);
    drain();
    // The last hole job carries the short length; the file ends at file_size.
    EXPECT_EQ(kit_test::read_file(tail), a + std::string(10, '\0'));
    EXPECT_EQ(kit_test::read_file(only), std::string(3 * BLOCK, '\0'));
    if (!run.tree.writers.lseek_broken) {
        EXPECT_EQ(allocated_bytes(only), 0);
    }
    EXPECT_TRUE(kit_test::file_exists(empty));
    EXPECT_EQ(kit_test::read_file(empty), "");
}

TEST_F(writer_fixture, FailedBlockRemovesTheFileAndTheNextFileIsWritten)
{
    testing::internal::CaptureStderr();
    int before = run.stats.cur_blocks;
    std::string bad = queue_file("bad", {std::string(BLOCK, 'a'), "!", std::string(BLOCK, 'b')},
                                 3 * BLOCK);
    std::string good = queue_file("good", {"fine"}, 4);
    drain();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to write " + bad + ", skipping\n");
    EXPECT_FALSE(kit_test::file_exists(bad));
    EXPECT_EQ(kit_test::read_file(good), "fine");
    EXPECT_EQ(run.stats.cur_blocks - before, 4);  // every block is counted, failed file or not
}

// The failed file is removed like every entry of the destination: when its
// directory has been replaced by a symbolic link meanwhile, nothing the link
// points to is removed.
TEST_F(writer_fixture, FailedFileIsNeverRemovedThroughASymbolicLink)
{
    std::string dest = dir / "dest", outside = dir / "outside";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(set_destination(run.tree.entries.dest, dest.c_str()), 1);
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/sub").c_str()), 0);
    testing::internal::CaptureStderr();
    std::string bad = queue_file("dest/sub/victim", {"!"}, BLOCK);
    drain();
    std::string err = testing::internal::GetCapturedStderr();
    clear_destination(run.tree.entries.dest);
    EXPECT_EQ(err, "Failed to write " + bad + ", skipping\n");
    EXPECT_TRUE(kit_test::file_exists(outside + "/victim"));
}

TEST_F(writer_fixture, EmptyRunAnswersAtOnce)
{
    drain();
}

// Where seeking fails (a pipe), holes are written as zeros from then on.
TEST_F(writer_fixture, HolesBecomeZerosWhereSeekingFails)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::string received;
    std::thread drainer([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    int write_end = pipe_ends[1];
    EXPECT_EQ(write_block(run.tree, write_end, "ab", 2, 5), 1);
    EXPECT_EQ(run.tree.writers.lseek_broken, 1);
    EXPECT_EQ(write_block(run.tree, write_end, "c", 1, BLOCK + 3), 1);
    close(write_end);
    drainer.join();
    EXPECT_EQ(received, std::string(5, '\0') + "ab" + std::string(BLOCK + 3, '\0') + "c");
}

// Asks writer_queue_size in a child process under the given limits.
int queue_size_under(rlim_t soft, rlim_t hard)
{
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {soft, hard};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(255);
        int size = writer_queue_size();
        _exit(size >= 1000 ? 254 : size);
    }
    int status;
    waitpid(child, &status, 0);
    return WEXITSTATUS(status);
}

TEST(WriterQueueSize, BoundsWaitingFilesByTheDescriptorLimit)
{
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_max < 2048)
        GTEST_SKIP() << "hard descriptor limit below 2048";
    EXPECT_EQ(queue_size_under(256, 256), 256 - 2 - 64);
    EXPECT_EQ(queue_size_under(256, 2048), 254);  // soft limit raised: 1000 items
    EXPECT_EQ(queue_size_under(70, 70), 4);
}

// The niceness of every thread of this process (field 19 of its stat line,
// after the parenthesised name).
std::vector<int> thread_niceness()
{
    std::vector<int> all;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* d = tasks != nullptr ? readdir(tasks) : nullptr) {
        if (d->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + d->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; i++) {
        }
        all.push_back(std::stoi(field));
    }
    if (tasks != nullptr)
        closedir(tasks);
    return all;
}

// Writers are ten steps nicer than the thread that starts them, and
// never less nice than it, whatever niceness the run was started with.
TEST(WriterPriority, NicerThanTheWalkNeverLessNice)
{
    const struct {
        int walk, writers;
    } cases[] = {{0, 10}, {16, 19}, {19, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walk);
        // Raising one's own niceness needs no privilege.
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.walk), 0);
        depack_test::test_run run{BLOCK, 1};
        ASSERT_FALSE(start_writers(run.tree, 1, WRITER_THREADS).failed());
        // Each writer changes itself once it runs.
        const long expected = WRITER_THREADS + (c.walk == c.writers);
        long found = 0;
        for (int tries = 0; tries < 500 && found != expected; tries++) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<int> niceness = thread_niceness();
            found = std::count(niceness.begin(), niceness.end(), c.writers);
        }
        stop_writers(run.tree);
        EXPECT_EQ(found, expected);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), c.walk);
    }
}

}  // namespace
