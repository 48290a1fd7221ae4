// The mapped output module and checked access to its little-endian words.
#pragma once

#include <cstddef>
#include <cstdint>

struct module_image {
    uint8_t* data = nullptr;
    size_t length = 0;
};

// True when [offset, offset + size) lies inside the image (no overflow).
inline bool image_has(const module_image& image, uint64_t offset, uint64_t size) {
    return offset <= image.length && size <= image.length - offset;
}

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
