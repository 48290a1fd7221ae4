// Where an image's bytes go: a string in memory, or a file written as it
// grows (through a buffer) so that big images are never held in memory.
#pragma once

#include <cstdint>
#include <string>

namespace testimg {

class image_output {
public:
    explicit image_output(std::string* memory);
    explicit image_output(const std::string& path);  // creates or empties the file
    ~image_output();
    image_output(const image_output&) = delete;
    image_output& operator=(const image_output&) = delete;

    uint64_t size() const { return size_; }
    void append(const std::string& bytes);
    void append_zeros(uint64_t count);
    // Overwrite or change bytes already written.
    void write_at(uint64_t offset, const std::string& bytes);
    void xor_at(uint64_t offset, uint8_t mask);
    void truncate(uint64_t length);
    void finish();  // flushes and closes the file

private:
    std::string* memory_ = nullptr;
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    uint64_t size_ = 0;
    void flush();
};

}  // namespace testimg
