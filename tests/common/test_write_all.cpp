// write_all: a whole buffer reaches the descriptor even when the system
// writes part of it at a time or a signal interrupts a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/write_all.h"

namespace {

void tick(int) {}

TEST(WriteAll, AllBytesArriveThroughInterruptedPartialWrites) {
    // A pipe holds far less than the buffer, and a timer without SA_RESTART
    // interrupts the blocked writes: each then returns a part or fails with
    // EINTR.
    struct sigaction action = {}, previous;
    action.sa_handler = tick;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer = {{0, 500}, {0, 500}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data(4 << 20, '\0');
    for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>(k * 7 + k / 4093);
    std::string got;
    std::thread reader([&] {
        // Only the main thread takes the timer's signal.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        char chunk[1000];
        ssize_t n;
        while ((n = read(p[0], chunk, sizeof chunk)) != 0)
            if (n > 0) got.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_TRUE(write_all(p[1], data.data(), data.size()));
    close(p[1]);
    reader.join();
    close(p[0]);

    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(WriteAll, AFailedWriteIsReportedWithItsError) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(write_all(p[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
    EXPECT_FALSE(write_all(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(write_all(-1, "", 0));  // nothing to write: no call at all
}

}  // namespace
