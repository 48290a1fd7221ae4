// Image output to memory or to a file.
#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testimg {

// Bytes go either into the caller's string or through buffer_ to a file descriptor, depending on
// whether memory_ is set. size_ is the logical length: it also counts bytes still buffered and
// zeros that exist only as a seek, and offsets are checked against it. Operations that address the
// file by position flush first, because the bytes they touch may still be in buffer_. A file is
// complete only after finish.
static const size_t buffer_limit = 1 << 20;

// Reads errno when called, so it has to come straight after the failing call.
static std::runtime_error system_error(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

image_output::image_output(std::string* memory) : memory_(memory) { memory_->clear(); }

image_output::image_output(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) throw system_error("cannot create", path);
}

image_output::~image_output() {
    // Nothing is flushed here: bytes still in buffer_ are lost unless finish ran first.
    if (fd_ >= 0) ::close(fd_);
}

void image_output::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_error("cannot write", path_);
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

void image_output::append(const std::string& bytes) {
    size_ += bytes.size();
    if (memory_) {
        memory_->append(bytes);
        return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= buffer_limit) flush();
}

void image_output::append_zeros(uint64_t count) {
    if (!memory_) {
        // A hole: the file grows when the next bytes are written after it,
        // or at finish.
        flush();
        // The flush has to precede the seek: with 10 bytes buffered and a count of 4096, they land
        // at 0 to 9 and the position then moves to 4106.
        size_ += count;
        if (::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0) throw system_error("cannot seek in", path_);
        return;
    }
    while (count > 0) {
        uint64_t n = count < buffer_limit ? count : buffer_limit;
        append(std::string(n, '\0'));
        count -= n;
    }
}

void image_output::write_at(uint64_t offset, const std::string& bytes) {
    if (offset + bytes.size() > size_) throw std::runtime_error("write past the image's end");
    if (memory_) {
        memory_->replace(offset, bytes.size(), bytes);
        return;
    }
    flush();
    // pwrite leaves the descriptor's own position alone, so later appends are not diverted to this
    // offset.
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size()))
        throw system_error("cannot write", path_);
}

void image_output::xor_at(uint64_t offset, uint8_t mask) {
    if (offset >= size_) throw std::runtime_error("bit flip past the image's end");
    if (memory_) {
        (*memory_)[offset] = static_cast<char>((*memory_)[offset] ^ mask);
        return;
    }
    flush();
    char c = 0;
    if (::pread(fd_, &c, 1, static_cast<off_t>(offset)) != 1) throw system_error("cannot read", path_);
    write_at(offset, std::string(1, static_cast<char>(c ^ mask)));
}

void image_output::truncate(uint64_t length) {
    if (length >= size_) return;
    size_ = length;
    if (memory_) {
        memory_->resize(length);
        return;
    }
    flush();
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw system_error("cannot truncate", path_);
}

void image_output::finish() {
    if (fd_ < 0) return;
    flush();
    // Zeros appended last were only a seek, so the file is stretched to size_ here.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) throw system_error("cannot set the length of", path_);
    if (::close(fd_) != 0) {
        // Cleared before the throw so that the destructor does not close the descriptor a second
        // time.
        fd_ = -1;
        throw system_error("cannot close", path_);
    }
    fd_ = -1;
}

}  // namespace testimg
