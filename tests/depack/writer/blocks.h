// Compression of blocks and the metadata block stream shared by the inode,
// directory, fragment and lookup tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testimg.h"

namespace testimg {

// How blocks are compressed: the compressor and its level (zlib's 0 to 9;
// lzma and xz presets 0 to 9; zstd 1 to 19; lzo and lz4 have one level).
struct compression {
    compressor kind = compressor::gzip;
    int level = 9;
    bool bcj = false;  // xz: the x86 branch-call filter before LZMA2
    // lzma_5byte: the properties byte (lzma_raw always uses 0x5d) and the
    // dictionary size its header states (unset: the encoder's).
    uint8_t lzma_properties = 0x5d;
    std::optional<uint32_t> lzma_dictionary;
    bool end_marker = true;  // lzma_raw and lzma_5byte: the stream ends with the end marker
};

// True when this writer was built with the compressor's library.
bool compressor_built(compressor kind);

// `in` compressed as `how` says. Throws when the writer lacks the compressor.
std::string compress_bytes(const std::string& in, const compression& how);

// Compresses `in` into `out`; false (and `out` unusable) when the result is
// not smaller than `in`.
bool compress_smaller(const std::string& in, const compression& how, std::string& out);

// A table written as metadata blocks: each block is a 16-bit length word
// in `length_order` (bit 15 set: stored uncompressed; low 15 bits the
// stored length), a check byte 0xFF when check data is on, and the stored
// bytes. Contents are cut into blocks of `contents_size` bytes; a position
// in the table is (the block's byte position from the table's start,
// offset in its contents).
class metadata_stream {
public:
    metadata_stream(uint32_t contents_size, bool uncompressed, bool check_data, byte_order length_order,
                    const compression& how);

    // Where the next byte added will lie.
    uint32_t block() const { return static_cast<uint32_t>(stored_.size()); }
    uint32_t offset() const { return static_cast<uint32_t>(pending_.size()); }

    void add(const std::string& bytes);
    void finish();  // stores the last, partly filled block

    // The stored table and the positions of its blocks from its start.
    std::string& stored() { return stored_; }
    const std::vector<uint64_t>& block_starts() const { return starts_; }

private:
    uint32_t contents_size_;
    bool uncompressed_;
    bool check_data_;
    byte_order length_order_;
    compression how_;
    std::string stored_;
    std::string pending_;
    std::vector<uint64_t> starts_;
    void store(const std::string& contents);
};

}  // namespace testimg
