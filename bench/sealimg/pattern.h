// The file system image the sealimg benchmarks work on: a fixed byte
// pattern, one MiB at a time, with bytes 0 and 4096 of each MiB telling the
// MiBs apart so that no two of a 4 GiB file are the same. Exits after the
// system's message when the file cannot be written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline void write_pattern(const std::string& path, std::size_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); i++) block[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        block[0] = static_cast<std::uint8_t>(done >> 20);
        block[4096] = static_cast<std::uint8_t>(done >> 28);
        std::size_t n = std::min(block.size(), bytes - done);
        if (fd < 0 || write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            std::perror(path.c_str());
            std::exit(1);
        }
    }
    close(fd);
}
