// Where the -tar archive's bytes go. libarchive writes unblocked and hands
// every piece to the sink as it is; the sink gathers them into writes of a
// megabyte (fewer, larger writes cost the file system much less than one
// per block). A block stored uncompressed is read from the image straight
// into the sink's buffer (sink_space), so that it is not copied again. The
// archive ends padded to a whole block of 20 records, whatever the
// descriptor is, so that a pipe and a file get the same bytes.
//
// Into a regular file the sink can also take back what it wrote since a
// mark (an entry whose data turned out unreadable) and reserve the space of
// the data about to come.
#pragma once

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace depack {

struct archive_sink {
    int fd = -1;
    bool seekable = false;    // a regular file written from `origin` on, not appended to
    int64_t origin = 0;       // the file's offset where the archive begins
    uint64_t written = 0;     // archive bytes kept so far (in the file or the buffer)
    bool discarding = false;  // while set, pieces are dropped and not counted
    std::unique_ptr<char[]> buffer;  // being gathered
    size_t used = 0;
    int failed = 0;  // errno of a write that failed outside libarchive's calls
};

// The most one sink_space call may ask for.
constexpr size_t SINK_SPACE_BYTES = 1 << 20;

// Where the next `length` bytes (at most SINK_SPACE_BYTES) handed to the
// sink will be gathered: bytes put there and then written to the archive
// from there are not copied. When the buffer cannot be emptied to make room,
// the archive's next write fails with the reason.
char* sink_space(archive_sink& s, size_t length);

// Opens archive `a` on descriptor `fd` through the sink. ARCHIVE_OK or
// libarchive's failure.
int open_sink(archive* a, archive_sink& s, int fd);

// Removes what was handed over since `mark` (a value of `written`) from a
// seekable sink's file. False (errno set) when the file cannot be cut.
bool take_back(archive_sink& s, uint64_t mark);

// Reserves `length` bytes of a seekable sink's file from the current end
// of the archive on, for data about to be written; a hint only.
void reserve(archive_sink& s, int64_t length);

}  // namespace depack
