// Copying one open stream into another in 2048-byte pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t COPY_BUF_SIZE = 2048;

enum class copy_status { ok, short_write, too_large };

// Copies `src` to `dst` until a read returns nothing; `copied` gets the
// bytes copied. Stops with `too_large` before `copied` would pass `room`.
copy_status file_copy(std::FILE* src, std::FILE* dst, std::int32_t& copied, std::int32_t room);
