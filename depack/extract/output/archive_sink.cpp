/*
 * Gathers the pieces libarchive hands to sink_write in one buffer and writes them to the
 * descriptor when it fills or the archive closes. Between calls, `written - used` is how many
 * archive bytes have reached the descriptor, and take_back relies on this to cut the archive.
 * open_sink must come first, since it allocates the buffer and decides whether the file can be
 * cut.
 */
#include "depack/extract/output/archive_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/write_all.h"

namespace depack {

namespace {

constexpr size_t BUFFER_BYTES = SINK_SPACE_BYTES;

// The archive ends on a whole block of 20 records.
constexpr uint64_t TAR_BLOCK_BYTES = 10240;

bool flush(archive_sink& s) {
    if (s.used == 0) return true;
    if (!write_all(s.fd, s.buffer.get(), s.used)) return false;
    s.used = 0;
    return true;
}

bool gather(archive_sink& s, const char* data, size_t length) {
    while (length > 0) {
        // A full buffer is flushed only when another byte arrives, so `used` may rest at
        // BUFFER_BYTES between calls.
        if (s.used == BUFFER_BYTES && !flush(s)) return false;
        char* to = s.buffer.get() + s.used;
        size_t room = std::min(length, BUFFER_BYTES - s.used);
        // Bytes already where they belong (sink_space) stay; bytes further
        // on in the buffer may overlap where they go.
        if (data != to) memmove(to, data, room);
        s.used += room;
        data += room;
        length -= room;
    }
    return true;
}

la_ssize_t sink_write(archive* a, void* client, const void* data, size_t length) {
    archive_sink& s = *static_cast<archive_sink*>(client);
    const char* bytes = static_cast<const char*>(data);
    // Claiming the full length lets libarchive carry on as if the piece had been written.
    if (s.discarding) return static_cast<la_ssize_t>(length);
    if (s.failed != 0) errno = s.failed;
    if (s.failed != 0 || !gather(s, bytes, length)) {
        archive_set_error(a, errno, "%s", strerror(errno));
        return -1;
    }
    s.written += length;
    return static_cast<la_ssize_t>(length);
}

int sink_close(archive* a, void* client) {
    archive_sink& s = *static_cast<archive_sink*>(client);
    static const char zeros[TAR_BLOCK_BYTES] = {};
    // With 10752 bytes written, 512 lie past a block, so 9728 are added; the outer modulo turns a
    // full 10240 into 0.
    size_t pad = static_cast<size_t>((TAR_BLOCK_BYTES - s.written % TAR_BLOCK_BYTES) % TAR_BLOCK_BYTES);
    if (!gather(s, zeros, pad) || !flush(s)) {
        archive_set_error(a, errno, "%s", strerror(errno));
        return ARCHIVE_FATAL;
    }
    s.written += pad;
    return ARCHIVE_OK;
}

}  // namespace

char* sink_space(archive_sink& s, size_t length) {
    if (length > BUFFER_BYTES - s.used && !flush(s)) {
        // The archive is lost: the next write reports why.
        s.failed = errno;
        // Dropping the buffered bytes makes room for `length`, so the caller still gets usable
        // memory.
        s.used = 0;
    }
    return s.buffer.get() + s.used;
}

int open_sink(archive* a, archive_sink& s, int fd) {
    s.fd = fd;
    s.buffer.reset(new (std::nothrow) char[BUFFER_BYTES]);
    if (s.buffer == nullptr) {
        archive_set_error(a, ENOMEM, "%s", strerror(ENOMEM));
        return ARCHIVE_FATAL;
    }
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    off_t at = lseek(fd, 0, SEEK_CUR);
    s.seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags != -1 && (flags & O_APPEND) == 0 && at >= 0;
    s.origin = s.seekable ? at : 0;
    // Unblocked: every piece reaches sink_write as libarchive has it.
    if (archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // libarchive keeps the address of `s` for its callbacks, so the sink must stay in place until
    // the archive is closed.
    return archive_write_open2(a, &s, nullptr, sink_write, sink_close, nullptr);
}

bool take_back(archive_sink& s, uint64_t mark) {
    // The file holds the archive up to `in_file`, the buffer the rest.
    uint64_t in_file = s.written - s.used;
    if (mark >= in_file) {
        s.used = static_cast<size_t>(mark - in_file);
    } else {
        s.used = 0;
        off_t to = s.origin + static_cast<off_t>(mark);
        // ftruncate leaves the file offset alone; without the seek the next write would leave a
        // gap of zeros.
        if (ftruncate(s.fd, to) != 0 || lseek(s.fd, to, SEEK_SET) != to) return false;
    }
    s.written = mark;
    return true;
}

void reserve(archive_sink& s, int64_t length) {
    if (!s.seekable || length <= 0) return;
    // Buffered bytes count towards the start, and KEEP_SIZE leaves the file's length unchanged.
    fallocate(s.fd, FALLOC_FL_KEEP_SIZE, s.origin + static_cast<off_t>(s.written), length);
}

}  // namespace depack
