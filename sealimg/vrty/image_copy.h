// Copying the two images into the signed image, and the zero padding
// between them.
#pragma once

#include <cstdint>

constexpr std::uint32_t VRTY_COPY_BLOCK = 131072;

// Copies the image at `path` (measured at `size` bytes) to out_fd: in the
// kernel where it can, otherwise through one 128 KiB block read and written
// in turn. `name` ("file system image", "hash image") names it in
// messages. With `must_fill`, an end of file before `size` bytes fails;
// without, it ends the copy. Never more than `size` bytes are written, so an
// image that grew after it was measured cannot shift what follows it.
// 0 on success with the bytes copied in `total`; -1 after a message.
int vrty_copy_image(const char* path, int out_fd, std::int32_t size, const char* name, bool must_fill,
                    std::uint64_t& total);

// Writes `count` zero bytes (nothing when count is 0 or less); 0, or -1
// after a message.
int vrty_write_padding(int out_fd, std::int32_t count);
