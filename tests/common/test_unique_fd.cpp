// unique_fd: the descriptor is closed exactly once, by its last owner.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "common/unique_fd.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenTheScopeEnds) {
    int fd;
    {
        unique_fd owner(open_null());
        fd = owner.get();
        ASSERT_TRUE(owner);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(unique_fd{});
    EXPECT_EQ(unique_fd{}.get(), -1);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOn) {
    unique_fd first(open_null());
    const int fd = first.get();
    unique_fd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);
    unique_fd third(open_null());
    const int replaced = third.get();
    third = std::move(second);  // closes what third held
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, ReleaseResetAndClose) {
    unique_fd owner(open_null());
    const int fd = owner.release();
    EXPECT_EQ(owner.get(), -1);
    EXPECT_TRUE(is_open(fd));  // released, not closed
    owner.reset(fd);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(owner.close(), 0);  // nothing left to close
    // A failed close is told to the caller.
    unique_fd stale(fd);
    errno = 0;
    EXPECT_EQ(stale.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
