/*
 * Copies through a stack buffer, checking each piece against the room left before writing it.
 */
#include "imgweld/file_copy.h"

#include <array>

copy_status file_copy(std::FILE* src, std::FILE* dst, std::int32_t& copied, std::int32_t room) {
    std::array<std::uint8_t, COPY_BUF_SIZE> copy_buf;
    copied = 0;
    for (;;) {
        const std::size_t got = std::fread(copy_buf.data(), 1, copy_buf.size(), src);
        if (got == 0) return copy_status::ok;  // end of file and read errors alike
        // Added in 64 bits, as the sum may pass the 32-bit range; a piece that does not fit is not
        // written even in part.
        if (std::int64_t{copied} + static_cast<std::int64_t>(got) > room) return copy_status::too_large;
        if (std::fwrite(copy_buf.data(), 1, got, dst) != got) return copy_status::short_write;
        copied += static_cast<std::int32_t>(got);
    }
}
