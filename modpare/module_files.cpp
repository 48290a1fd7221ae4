#include "modpare/module_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "modpare/exit_status.h"

namespace {

// Copies the input to the output in the kernel where it can, without
// passing the bytes through the maps; what is left goes through them.
void copy_module(const input_module& in, const output_module& out) {
    loff_t in_at = 0, out_at = 0;
    size_t length = in.module_length;
    while (size_t(out_at) < length) {
        ssize_t done = copy_file_range(in.fd.get(), &in_at, out.fd.get(), &out_at, length - size_t(out_at), 0);
        if (done <= 0) break;  // not offered for these files, or the input ended early
    }
    if (size_t(out_at) < length)
        memmove(out.image.data + out_at, static_cast<const uint8_t*>(in.map) + out_at,
                length - size_t(out_at));
}

}  // namespace

int open_input(const char* path, input_module& in) {
    in.fd.reset(open(path, O_RDONLY | O_CLOEXEC));
    if (!in.fd) {
        printf("Open file %s error\n", path);
        return EXIT_OPEN_INPUT;
    }
    off_t end = lseek(in.fd.get(), 0, SEEK_END);
    void* map = end > 0 ? mmap(nullptr, size_t(end), PROT_READ, MAP_SHARED, in.fd.get(), 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        printf("MMAP input file %s error\n", path);
        return EXIT_MAP_INPUT;
    }
    in.map = map;
    in.length = size_t(end);
    in.module_length = in.length;
    return EXIT_OK;
}

int make_output(const std::string& path, const input_module& in, output_module& out) {
    out.fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!out.fd) {
        printf("Open output file %s error\n", path.c_str());
        return EXIT_OPEN_OUTPUT;
    }
    // A map beyond the file's end would fault on first touch, so a failed
    // extension counts as a failed map. Only a shorter file is extended: the
    // output may be the input under another name.
    const size_t length = in.module_length;
    struct stat st, in_st;
    bool long_enough = fstat(out.fd.get(), &st) == 0 &&
                       (st.st_size >= off_t(length) || ftruncate(out.fd.get(), off_t(length)) == 0);
    void* map = long_enough ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd.get(), 0)
                            : MAP_FAILED;
    if (map == MAP_FAILED) {
        printf("MMAP output file %s error\n", path.c_str());
        return EXIT_MAP_OUTPUT;
    }
    out.image = {static_cast<uint8_t*>(map), length};
    out.is_input = fstat(in.fd.get(), &in_st) == 0 && in_st.st_dev == st.st_dev && in_st.st_ino == st.st_ino;
    copy_module(in, out);
    return EXIT_OK;
}

void close_output(output_module& out) {
    // Only a dropped signature can lie past the module here, and the
    // tools reading the input have ended by now.
    if (out.is_input) {
        [[maybe_unused]] int cut = ftruncate(out.fd.get(), off_t(out.image.length));  // else strip drops it
    }
    out.fd.reset();
    munmap(out.image.data, out.image.length);
    out.image = {};
}
