// Reading a signed image back: its header, its layout, and reads at a
// position. Used by -show and -verify.
#pragma once

#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "sealimg/vrty/header.h"

struct vrty_image {
    const char* path = nullptr;
    unique_fd fd;  // open from vrty_image_open on, closed with the record
    std::uint64_t size = 0;
    vrty_header header{};
    std::uint8_t version = 0, hash_depth = 0;
    std::uint32_t header_sectors = 0, fs_sectors = 0, hash_image_sectors = 0;
    std::int32_t hash_sectors = 0;
    std::string hash_algorithm, verity_hash;
    // Where the regions are, from the header; the hash region runs to the
    // end of the file.
    std::uint64_t fs_offset = 0, fs_bytes = 0, hash_offset = 0;
    std::uint64_t hash_bytes() const { return size > hash_offset ? size - hash_offset : 0; }
};

// Opens `path`, reads and decodes the header. Stops with a message and -1
// when the file cannot be opened or read, is too short for a header, or
// does not start with the magic.
int vrty_image_open(const char* path, vrty_image& img);

// The header's own rules and the file's size against the header: one
// message on standard error per failed check; returns how many failed.
int vrty_image_check_layout(const vrty_image& img);

// Reads n bytes at `offset`; false with a message when they cannot be read.
bool vrty_image_read(const vrty_image& img, std::uint8_t* buf, std::size_t n, std::uint64_t offset);
