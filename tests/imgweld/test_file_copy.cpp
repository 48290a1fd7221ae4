#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "imgweld/file_copy.h"

namespace {

FILE* stream_with(const std::string& bytes) {
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

std::string contents(FILE* f) {
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

}  // namespace

TEST(FileCopy, CopiesInChunksAndCountsEveryByte) {
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
    FILE* src = stream_with(data);
    FILE* dst = tmpfile();
    std::int32_t len = -1;
    EXPECT_EQ(file_copy(src, dst, len, 1 << 30), copy_status::ok);
    EXPECT_EQ(len, 5000);
    EXPECT_EQ(contents(dst), data);
    fclose(src);
    fclose(dst);
}

TEST(FileCopy, EmptySourceCopiesNothing) {
    FILE* src = stream_with("");
    FILE* dst = tmpfile();
    std::int32_t len = -1;
    EXPECT_EQ(file_copy(src, dst, len, 100), copy_status::ok);
    EXPECT_EQ(len, 0);
    fclose(src);
    fclose(dst);
}

// A stream whose length is not known in advance is still stopped before the
// output would pass the room left for it.
TEST(FileCopy, StopsBeforeTheRoomIsExceeded) {
    FILE* src = stream_with(std::string(5000, 'x'));
    FILE* dst = tmpfile();
    std::int32_t len = -1;
    EXPECT_EQ(file_copy(src, dst, len, 4999), copy_status::too_large);
    EXPECT_LE(len, 4999);
    EXPECT_EQ(contents(dst).size(), size_t(len));
    fclose(src);
    fclose(dst);
}

TEST(FileCopy, ReportsAShortWrite) {
    FILE* src = stream_with(std::string(10000, 'x'));
    FILE* dst = fopen("/dev/full", "wb");
    ASSERT_NE(dst, nullptr);
    std::int32_t len = -1;
    EXPECT_EQ(file_copy(src, dst, len, 1 << 30), copy_status::short_write);
    fclose(src);
    fclose(dst);
}
