// depack's search for images inside a file: every plausible superblock of
// the input is found whatever the size of the pieces the file is read in,
// and each one found is plausible where it was found.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "depack/format/scan.h"

using namespace depack;

namespace {

int file = -1;

std::vector<found_super> search_all(size_t piece) {
    std::vector<found_super> all;
    super_search search;
    if (!start_search(search, file, piece)) abort();
    found_super found;
    while (next_super(search, &found) == 1) all.push_back(found);
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* sink = fopen("/dev/null", "w")) stderr = sink;
    file = memfd_create("firmware", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != ssize_t(size)) return 0;
    std::vector<found_super> whole = search_all(SEARCH_PIECE);
    // A piece size taken from the input, small enough to cut superblocks.
    size_t piece = size ? 1 + data[0] % 130 : 1;
    std::vector<found_super> cut = search_all(piece);
    if (cut.size() != whole.size()) abort();
    for (size_t i = 0; i < whole.size(); i++) {
        const found_super& f = whole[i];
        if (cut[i].offset != f.offset || cut[i].bytes_used != f.bytes_used) abort();
        found_super again;
        if (f.offset >= size ||
            plausible_super(data + f.offset, size - f.offset, size - f.offset, &again) != super_fault::none ||
            again.major != f.major || again.inode_count != f.inode_count)
            abort();
    }
    return 0;
}
