#include "imgweld/weld.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/program_info.h"
#include "imgweld/alignment.h"
#include "imgweld/file_copy.h"
#include "imgweld/inputs.h"
#include "imgweld/new_output.h"
#include "imgweld/output_limit.h"
#include "imgweld/reason.h"
#include "imgweld/scan_args.h"

namespace {

constexpr std::size_t WRITE_BUF_SIZE = 2048;

// Length of an open regular file, or -1 when it is something else (a pipe,
// a device) whose length is only known by reading it.
std::int64_t stream_length(std::FILE* file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Writes `count` bytes of 0xFF, as many buffer-sized writes as it takes.
// Returns the bytes written; errno tells why when they fall short.
std::int32_t fill_ff(std::FILE* output, std::int32_t count) {
    std::array<std::uint8_t, WRITE_BUF_SIZE> write_buf;
    std::int32_t written = 0;
    while (written < count) {
        const std::size_t chunk = std::min(static_cast<std::size_t>(count - written), write_buf.size());
        std::memset(write_buf.data(), 0xFF, chunk);
        const std::size_t done = std::fwrite(write_buf.data(), 1, chunk, output);
        written += static_cast<std::int32_t>(done);
        if (done != chunk) return written;
    }
    // A buffered write that cannot reach the file fails the fill, not a later step.
    return std::fflush(output) == 0 ? written : 0;
}

// Appends `count` bytes of 0xFF at `offset`, refusing before the output
// would reach 2 GiB. Returns 0 on success, 1 after printing the failure.
int append_fill(std::FILE* output, const char* output_path, std::int32_t count, std::int32_t& offset) {
    if (offset > OUTPUT_LIMIT - count) {
        std::printf("Fill 0xFF to %s fail: output would reach 2 GiB!!\n", output_path);
        return 1;
    }
    const std::int32_t written = fill_ff(output, count);
    if (written != count) {
        const int error = errno;
        std::printf("Fill 0xFF to %s fail!!\n", output_path);
        print_reason(error);
        return 1;
    }
    offset += written;
    return 0;
}

// Copies one input to the output, refusing before the output would reach
// 2 GiB. Returns 0 on success, 1 after printing the failure.
int append_file(std::FILE* src, std::FILE* output, const char* path, std::int32_t& offset) {
    const auto room = static_cast<std::int32_t>(OUTPUT_LIMIT - offset);
    const std::int64_t length = stream_length(src);
    std::int32_t copied = 0;
    errno = 0;
    copy_status copy = length > room ? copy_status::too_large : file_copy(src, output, copied, room);
    int error = errno;
    if (copy == copy_status::too_large) {
        std::printf("File %s too large: output would reach 2 GiB!!\n", path);
        return 1;
    }
    // file_copy stops at a failed read as at the end of the file: tell them apart.
    if (copy == copy_status::ok && std::ferror(src)) {
        std::printf("Read %s file error!!\n", path);
        print_reason(error);
        return 1;
    }
    // A buffered write that cannot reach the file is a short write of this copy.
    if (copy == copy_status::ok && std::fflush(output) != 0) {
        copy = copy_status::short_write;
        error = errno;
    }
    if (copy == copy_status::short_write) {
        std::printf("Copy %s file error!!\n", path);
        print_reason(error);
        return 1;
    }
    offset += copied;
    return 0;
}

// Checks what the scan accepted before anything is opened. Returns 0, or 1
// after printing why the run cannot go on.
int check_args(const weld_args& args, std::int32_t& alignment) {
    if (args.alignment) {
        const alignment_status parsed = parse_alignment(args.alignment, alignment);
        if (parsed == alignment_status::not_number) {
            std::printf("Alignment %s is not a number!!\n", args.alignment);
            return 1;
        }
        if (parsed == alignment_status::out_of_range) {
            std::printf("Alignment %s is out of range: it must be 1 to %d!!\n", args.alignment, INT32_MAX);
            return 1;
        }
    }
    // The fill divides by the alignment.
    if (alignment <= 0) {
        std::printf("Alignment %d is invalid: it must be 1 or more!!\n", alignment);
        return 1;
    }
    if (args.ramdisk && is_standard_input(args.kernel) && is_standard_input(args.ramdisk)) {
        std::printf("Only one of the kernel and the ramdisk can be read from standard input!!\n");
        return 1;
    }
    return 0;
}

// The run once the arguments are checked. The inputs and the output are
// closed, and the new file of a run that failed is removed, when their
// owners go out of scope, whichever step the run ends at.
int weld(const weld_args& args, std::int32_t alignment) {
    std::printf("Alignment: %d\n", alignment);
    std::int32_t offset = 0;  // bytes written so far: the output offset

    // Every input is open and checked before the output is touched.
    struct stat output_st;
    const struct stat* existing = stat(args.output, &output_st) == 0 ? &output_st : nullptr;
    unique_stream kernel = open_input(args.kernel);
    if (!kernel || check_input(kernel.get(), args.kernel, args.output, existing) != 0) return 1;
    unique_stream ramdisk;
    if (args.ramdisk) {
        ramdisk = open_input(args.ramdisk);
        if (!ramdisk || check_input(ramdisk.get(), args.ramdisk, args.output, existing) != 0) return 1;
    }
    new_output output;
    if (open_new_output(args.output, output) != 0) {
        const int error = errno;
        std::printf("open file %s error!!\n", args.output);
        print_reason(error);
        return 1;
    }

    if (append_file(kernel.get(), output.file, args.kernel, offset) != 0) return 1;

    // Fill to a multiple of 4, silently, then to a multiple of the alignment.
    if (const std::int32_t rest = offset % 4; rest != 0) {
        if (append_fill(output.file, args.output, 4 - rest, offset) != 0) return 1;
    }
    if (const std::int32_t rest = offset % alignment; rest != 0) {
        const std::int32_t count = alignment - rest;
        if (append_fill(output.file, args.output, count, offset) != 0) return 1;
        std::printf("Padding 0xFF at offset: 0x%x, size: 0x%x\n", static_cast<unsigned>(offset - count),
                    static_cast<unsigned>(count));
    }

    if (ramdisk && append_file(ramdisk.get(), output.file, args.ramdisk, offset) != 0) return 1;

    if (commit_new_output(output) != 0) {
        const int error = errno;
        std::printf("Save %s file error!!\n", args.output);
        print_reason(error);
        return 1;
    }
    std::printf("Pack file %s OK, file size = %d\n", args.output, offset);
    return 0;
}

}  // namespace

int imgweld_main(int argc, char* argv[]) {
    switch (long_request_of(argc, argv)) {
        case long_request::help:
            print_usage(argv[0]);
            return 0;
        case long_request::version:
            std::fputs(version_line("imgweld").c_str(), stdout);
            return 0;
        case long_request::none:
            break;
    }
    weld_args args;
    std::int32_t alignment = 2048;
    if (scan_args(argc, argv, args) != 0) return 1;
    if (check_args(args, alignment) != 0) return 1;
    return weld(args, alignment);
}
