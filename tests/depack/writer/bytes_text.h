// Image bytes as text, for the writer's tests to compare: "73 71 73 68".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testimg {

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// `n` bytes of `image` from `offset`.
inline std::string at(const std::string& image, uint64_t offset, size_t n) { return hex(image.substr(offset, n)); }

}  // namespace testimg
