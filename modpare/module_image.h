// The mapped output module and checked access to it.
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
