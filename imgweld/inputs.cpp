/*
 * Opens an input, then checks it through its open descriptor, so the file checked is the one that
 * will be read. Both steps print their own failures, leaving the caller only to stop.
 */
#include "imgweld/inputs.h"

#include <cerrno>
#include <cstring>

#include "imgweld/reason.h"

bool is_standard_input(const char* path) { return std::strcmp(path, "-") == 0; }

unique_stream open_input(const char* path) {
    struct stat st;
    // Standard input is open already, unless the caller closed it.
    std::FILE* file = is_standard_input(path) ? (fstat(0, &st) == 0 ? stdin : nullptr) : std::fopen(path, "rb");
    if (!file) {
        const int error = errno;
        std::printf("open file %s error!!\n", path);
        print_reason(error);
    }
    // The result owns stdin too, which is closed along with it.
    return unique_stream(file);
}

int check_input(std::FILE* file, const char* path, const char* output, const struct stat* output_st) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        const int error = errno;
        std::printf("open file %s error!!\n", path);
        print_reason(error);
        return 1;
    }
    // A directory opens for reading, but every read of it fails.
    if (S_ISDIR(st.st_mode)) {
        std::printf("Input %s is not a regular file or a stream!!\n", path);
        return 1;
    }
    // Device and inode together identify a file, so a link to the output is caught, as is standard
    // input redirected from it.
    if (output_st && st.st_dev == output_st->st_dev && st.st_ino == output_st->st_ino) {
        std::printf("Output file %s is the same file as %s!!\n", output, path);
        return 1;
    }
    return 0;
}
