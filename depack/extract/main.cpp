// depack: lists or extracts the contents of a squashfs image.
//
// main parses the options and the selection names, opens the image and has
// it recognised; with -stat it prints the superblock report and ends.
// Otherwise it starts the worker threads, loads the tables, counts what is
// to be written, walks the tree, waits until the writers have finished every
// queued file, and prints the summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/program_info.h"

#include "depack/extract/create.h"
#include "depack/extract/globals.h"
#include "depack/extract/offset.h"
#include "depack/extract/progress.h"
#include "depack/extract/selection.h"
#include "depack/extract/threads.h"
#include "depack/extract/walk.h"
#include "depack/format/image.h"
#include "depack/format/ops.h"
#include "depack/format/super.h"
#include "depack/format/scan.h"

using namespace depack;

static constexpr int DEFAULT_QUEUE_MBYTES = 256;
// More inflating threads than this are refused: each holds a block buffer.
static constexpr int MOST_PROCESSORS = 1024;

static void print_version()
{
    printf("depack version 3.4 (2008/08/26)\n");
    printf("Copyright the depack authors.\n\n");
    printf("This program is free software: you may use, copy, change and pass it\n");
    printf("on under the terms of its licence. It comes with no warranty of any\n");
    printf("kind, to the extent the law allows.\n");
    printf("Released under the MIT licence; see the LICENSE file.\n");
}

static void print_usage(FILE* to, const char* program)
{
    fprintf(to, "SYNTAX: %s [options] filesystem [directories or files to extract]\n", program);
    fprintf(to, "\t-v[ersion]\t\tprint version, licence and copyright information\n");
    fprintf(to, "\t-d[est] <pathname>\textract to <pathname>, default \"squashfs-root\"\n");
    fprintf(to, "\t-n[o-progress]\t\tdon't display the progress bar\n");
    fprintf(to, "\t-p[rocessors] <number>\tuse <number> processors.  By default will use\n"
                    "\t\t\t\tnumber of processors available\n");
    fprintf(to, "\t-i[nfo]\t\t\tprint files as they are extracted\n");
    fprintf(to, "\t-li[nfo]\t\tprint files as they are extracted with file\n"
                    "\t\t\t\tattributes (like ls -l output)\n");
    fprintf(to, "\t-l[s]\t\t\tlist filesystem, but don't extract\n");
    fprintf(to, "\t-ll[s]\t\t\tlist filesystem with file attributes (like\n"
                    "\t\t\t\tls -l output), but don't extract\n");
    fprintf(to, "\t-f[orce]\t\tif file already exists then overwrite\n");
    fprintf(to, "\t-st[rict]\t\tend with status 2 when an entry could not be\n"
                "\t\t\t\tcreated or a name to extract is not in the\n"
                "\t\t\t\timage\n");
    fprintf(to, "\t-s[tat]\t\t\tdisplay filesystem superblock information\n");
    fprintf(to, "\t-e[f] <extract file>\tlist of directories or files to extract.\n"
                    "\t\t\t\tOne per line\n");
    fprintf(to, "\t-da[ta-queue] <size>\tSet data queue to <size> Mbytes.  Default %d\n"
                    "\t\t\t\tMbytes\n", DEFAULT_QUEUE_MBYTES);
    fprintf(to, "\t-fr[ag-queue] <size>\tSet fragment queue to <size> Mbytes.  Default %d\n"
                    "\t\t\t\tMbytes\n", DEFAULT_QUEUE_MBYTES);
    fprintf(to, "\t-r[egex]\t\ttreat extract names as POSIX regular expressions\n"
                    "\t\t\t\trather than use the default shell wildcard\n"
                    "\t\t\t\texpansion (globbing)\n");
    fprintf(to, "\t-no[-xattrs]\t\tdo not restore extended attributes\n");
    fprintf(to, "\t-o[ffset] <bytes>\tread the image at <bytes> of the file: decimal\n"
                    "\t\t\t\tor 0x hex, K, M or G for multiples of 1024;\n"
                    "\t\t\t\tauto takes the first squashfs superblock found\n");
    fprintf(to, "\t-sc[an]\t\t\tlist every squashfs superblock found in the\n"
                    "\t\t\t\tfile, one a line: offset (decimal and hex),\n"
                    "\t\t\t\tbyte order, version, compressor (4.0), bytes\n"
                    "\t\t\t\tused, inodes\n");
}

// The usage text as the failure of a command line that cannot be run.
static fatal usage(const char* program)
{
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) {
        print_usage(stderr, program);
        return fatal::reported();
    }
    print_usage(out, program);
    fclose(out);
    fatal f = fatal::plain("%s", text);
    free(text);
    return f;
}

// Parses a decimal option value the way strtol does (leading blanks and a
// sign allowed). False when nothing or anything after the number is left,
// or when it does not fit an int; an empty value reads as 0.
static bool parse_number(const char* text, int* value)
{
    char* end;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || number > INT_MAX || number < INT_MIN)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Reads the value of a numeric option at argv[i], failing with `invalid`
// or `too_small` (both take the invocation name).
static fallible<int> numeric_option(int argc, char* argv[], int i, const char* invalid, const char* too_small)
{
    int value;
    if (i >= argc || !parse_number(argv[i], &value))
        return {0, fatal::plain(invalid, argv[0])};
    if (value <= 0)
        return {0, fatal::plain(too_small, argv[0])};
    return {value, {}};
}

// Reads the file name value of `option` at argv[i], failing when it is
// missing.
static fallible<const char*> filename_option(int argc, char* argv[], int i, const char* option)
{
    if (i >= argc)
        return {nullptr, fatal::plain("%s: %s missing filename\n", argv[0], option)};
    return {argv[i], {}};
}

// Ends main with a failure: its message, status 1.
static int failed(const fatal& f)
{
    f.print();
    return 1;
}

// Converts a queue size in Mbytes to a number of blocks of 2^block_log bytes.
static int64_t queue_blocks(int mbytes, int block_log)
{
    int shift = 20 - block_log;
    if (shift >= 0)
        return shift < 32 ? static_cast<int64_t>(mbytes) << shift : INT64_MAX;
    return shift > -32 ? static_cast<int64_t>(mbytes) >> -shift : 0;
}

// The destination as the walk's paths begin: without trailing slashes,
// except for "/" itself.
static std::string destination_path(const char* dest)
{
    std::string path(dest);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

static bool is(const char* arg, const char* full, const char* brief)
{
    return strcmp(arg, full) == 0 || strcmp(arg, brief) == 0;
}

int main(int argc, char* argv[])
{
    const char* dest = "squashfs-root";
    int stat_only = 0;
    int version = 0;
    int scan = 0;
    offset_option offset;
    int data_mbytes = DEFAULT_QUEUE_MBYTES;
    int fragment_mbytes = DEFAULT_QUEUE_MBYTES;
    // The selection lives to the end of the process, like the image's tables.
    static path_node* paths = nullptr;

    root_process = geteuid() == 0;
    if (root_process)
        umask(0);

    switch (long_request_of(argc, argv)) {
    case long_request::help:
        print_usage(stdout, argv[0]);
        return 0;
    case long_request::version:
        fputs(version_line("depack").c_str(), stdout);
        return 0;
    case long_request::none:
        break;
    }

    int i;
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        const char* arg = argv[i];
        if (is(arg, "-version", "-v")) {
            print_version();
            version = 1;
        } else if (is(arg, "-info", "-i")) {
            info = 1;
        } else if (is(arg, "-ls", "-l")) {
            lsonly = 1;
        } else if (is(arg, "-no-progress", "-n")) {
            progress = 0;
        } else if (is(arg, "-dest", "-d")) {
            fallible<const char*> value = filename_option(argc, argv, ++i, "-dest");
            if (value.error.failed())
                return failed(value.error);
            dest = value.value;
        } else if (is(arg, "-processors", "-p")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -processors missing or invalid processor number\n",
                                                 "%s: -processors should be 1 or larger\n");
            if (value.error.failed())
                return failed(value.error);
            processors = value.value;
            if (processors > MOST_PROCESSORS) {
                fprintf(stderr, "%s: -processors should be %d or smaller\n", argv[0], MOST_PROCESSORS);
                return 1;
            }
        } else if (is(arg, "-data-queue", "-da")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -data-queue missing or invalid queue size\n",
                                                 "%s: -data-queue should be 1 Mbyte or larger\n");
            if (value.error.failed())
                return failed(value.error);
            data_mbytes = value.value;
        } else if (is(arg, "-frag-queue", "-fr")) {
            fallible<int> value = numeric_option(argc, argv, ++i,
                                                 "%s: -frag-queue missing or invalid queue size\n",
                                                 "%s: -frag-queue should be 1 Mbyte or larger\n");
            if (value.error.failed())
                return failed(value.error);
            fragment_mbytes = value.value;
        } else if (is(arg, "-force", "-f")) {
            force = 1;
        } else if (is(arg, "-stat", "-s")) {
            stat_only = 1;
        } else if (is(arg, "-lls", "-ll")) {
            lsonly = 1;
            short_ls = 0;
        } else if (is(arg, "-linfo", "-li")) {
            info = 1;
            short_ls = 0;
        } else if (is(arg, "-ef", "-e")) {
            fallible<const char*> file = filename_option(argc, argv, ++i, "-ef");
            if (file.error.failed())
                return failed(file.error);
            fallible<path_node*> added = process_extract_files(paths, file.value);
            paths = added.value;
            if (added.error.failed())
                return failed(added.error);
        } else if (is(arg, "-regex", "-r")) {
            use_regex = 1;
        } else if (is(arg, "-no-xattrs", "-no")) {
            no_xattrs = 1;
        } else if (is(arg, "-offset", "-o")) {
            fallible<offset_option> value = read_offset_option(argc, argv, ++i);
            if (value.error.failed())
                return failed(value.error);
            offset = value.value;
        } else if (is(arg, "-scan", "-sc")) {
            scan = 1;
        } else if (is(arg, "-strict", "-st")) {
            strict = 1;
        } else {
            report_unknown_option(stderr, argv[0], arg);
            return failed(usage(argv[0]));
        }
    }

    // The bar is drawn on a terminal only, never into a log or a pipe.
    if (lsonly || info || !isatty(STDOUT_FILENO))
        progress = 0;
    std::string destination = destination_path(dest);

    if (i == argc) {
        if (version)
            return 1;
        return failed(usage(argv[0]));
    }

    const char* image = argv[i];
    for (int n = i + 1; n < argc; n++) {
        fallible<path_node*> added = add_path(paths, argv[n], argv[n]);
        paths = added.value;
        if (added.error.failed())
            return failed(added.error);
    }

    int fd = open(image, O_RDONLY);
    if (fd == -1) {
        fprintf(stderr, "Could not open %s, because %s\n", image, strerror(errno));
        return 1;
    }
    // The image is read at many positions, in any order.
    if (lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE) {
        fprintf(stderr, "Could not read %s: the image must be a file that can be read at any position, "
                        "not a pipe\n", image);
        return 1;
    }

    if (scan)
        return scan_image_file(fd, image);

    fallible<uint64_t> start = place_image(fd, argv[0], image, offset);
    if (start.error.failed())
        return failed(start.error);
    fallible<std::unique_ptr<depack::image>> opened = open_image(fd, start.value, image, offset.given);
    if (opened.error.failed())
        return failed(opened.error);
    // The image lives to the end of the process, never released (run_image
    // holds it): the worker threads may read it until the very end.
    depack::image& source = *opened.value.release();
    run_image = &source;

    if (stat_only) {
        squashfs_stat(source, image);
        return 0;
    }

    int64_t fragment_blocks = queue_blocks(fragment_mbytes, source.sBlk.block_log);
    int64_t data_blocks = queue_blocks(data_mbytes, source.sBlk.block_log);
    // Both reader queues hold fragment_blocks + data_blocks items, plus the
    // one slot a ring keeps free.
    if (fragment_blocks + data_blocks >= INT_MAX) {
        fprintf(stderr, "FATAL ERROR aborting: data queue and fragment queue together are too "
                        "large for a block size of %d\n", static_cast<int>(source.sBlk.block_size));
        return 1;
    }
    // A cache needs at least one entry to make progress.
    if (fragment_blocks < 1)
        fragment_blocks = 1;
    if (data_blocks < 1)
        data_blocks = 1;

    if (fatal f = initialise_threads(static_cast<int>(fragment_blocks), static_cast<int>(data_blocks));
        f.failed())
        return failed(f);

    if (!init_created_inode(source.sBlk.inode_count))
        return failed(fatal::aborting("failed to allocate created_inode\n"));

    if (fatal f = load_image_tables(source); f.failed())
        return failed(f);

    fallible<subdir_list*> selected = select_paths(paths);
    if (selected.error.failed())
        return failed(selected.error);
    static subdir_list* selection = nullptr;
    selection = selected.value;

    uint32_t root_block = static_cast<uint32_t>(source.sBlk.root_inode >> 16);
    uint32_t root_offset = static_cast<uint32_t>(source.sBlk.root_inode & 0xFFFF);
    fallible<int> counted = pre_scan(destination.c_str(), root_block, root_offset, selection);
    if (counted.error.failed())
        return failed(counted.error);
    bool root_read = counted.value == 1;
    if (!lsonly && root_read && !make_destination(destination.c_str(), root_block, root_offset))
        return 1;

    clear_created_inode();

    int to_write = progress_total();
    printf("%d inodes (%d blocks) to write\n\n", total_inodes.load(), to_write);

    if (progress)
        enable_progress_bar();

    if (fatal f = dir_scan(destination.c_str(), root_block, root_offset, selection).error; f.failed())
        return failed(f);
    std::vector<std::string> not_found = unmatched_names(paths);
    // The walk is over: nothing reads the selection any more.
    free_subdir(selection);
    free_path(paths);

    finish_files();
    // A block that could not be handed over keeps its writer from ever
    // answering: the run ends here.
    if (run_has_failed())
        return failed(run_failure());
    finish_writers();
    if (run_has_failed())
        return failed(run_failure());

    if (progress) {
        disable_progress_bar();
        progress_bar(progress_done(), to_write, columns);
    }

    if (!lsonly) {
        printf("\n");
        printf("created %d files\n", file_count.load());
        printf("created %d directories\n", dir_count.load());
        printf("created %d symlinks\n", sym_count.load());
        printf("created %d devices\n", dev_count.load());
        printf("created %d fifos\n", fifo_count.load());
        if (failed_count > 0)
            printf("%d entries could not be created (see the messages above)\n", failed_count.load());
    }
    fflush(stdout);
    for (const std::string& name : not_found)
        fprintf(stderr, "%s: not found in the image\n", name.c_str());
    return strict && (failed_count > 0 || !not_found.empty()) ? 2 : 0;
}
