// Block compression and metadata block streams.
#include "blocks.h"

#include <algorithm>
#include <stdexcept>

#include "fields.h"

namespace testimg {

metadata_stream::metadata_stream(uint32_t contents_size, bool uncompressed, bool check_data, byte_order length_order,
                                 const compression& how)
    : contents_size_(contents_size), uncompressed_(uncompressed), check_data_(check_data), length_order_(length_order),
      how_(how) {
    // A size of 0 would keep add looping without progress, and a length above 32768 does not fit
    // the 15 length bits.
    if (contents_size == 0 || contents_size > 32768)
        throw std::runtime_error("metadata block size must be 1 to 32768");
}

void metadata_stream::add(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // pending_ is always shorter than a block here, so each round takes at least one byte.
        // With blocks of 8192 and 8000 bytes pending, adding 500 stores a block after 192 and
        // leaves 308.
        size_t n = std::min<size_t>(bytes.size() - done, contents_size_ - pending_.size());
        pending_.append(bytes, done, n);
        done += n;
        if (pending_.size() == contents_size_) {
            store(pending_);
            pending_.clear();
        }
    }
}

void metadata_stream::finish() {
    // A table that ends on a block boundary gets no empty block.
    if (!pending_.empty()) store(pending_);
    pending_.clear();
}

void metadata_stream::store(const std::string& contents) {
    std::string packed_bytes;
    bool compressed = !uncompressed_ && compress_smaller(contents, how_, packed_bytes);
    const std::string& body = compressed ? packed_bytes : contents;
    // Taken before the length word is written, so a start points at that word.
    starts_.push_back(stored_.size());
    // A stored length of 32768 has the low 15 bits 0, as the format reads it.
    put_u16(stored_, static_cast<uint16_t>((body.size() & 0x7FFF) | (compressed ? 0 : 0x8000)), length_order_);
    if (check_data_) stored_.push_back(static_cast<char>(0xFF));
    stored_ += body;
}

}  // namespace testimg
