// One run of depack from its command line: read the options, open the
// image and have it recognised; with -stat print the superblock report.
// Otherwise start the engine's threads, count what is to be written, walk
// the tree, wait until the writers have finished every queued file, and
// print the summary.
#include "depack/cli/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "depack/cli/command_line.h"
#include "depack/cli/offset.h"
#include "depack/cli/stat.h"
#include "depack/extract/engine.h"
#include "depack/extract/output/create.h"
#include "depack/extract/walk/selection.h"
#include "depack/extract/walk/walk.h"
#include "depack/format/image.h"
#include "depack/format/tables.h"

namespace depack {

namespace {

// Ends main with a failure: its message, status 1.
int failed(const fatal& f)
{
    f.print();
    return 1;
}

// Opens the image file, which must be readable at any position. -1 after
// the message.
int open_image_file(const char* name)
{
    int fd = open(name, O_RDONLY);
    if (fd == -1) {
        fprintf(stderr, "Could not open %s, because %s\n", name, strerror(errno));
        return -1;
    }
    if (lseek(fd, 0, SEEK_CUR) == -1 && errno == ESPIPE) {
        fprintf(stderr, "Could not read %s: the image must be a file that can be read at any position, "
                        "not a pipe\n", name);
        close(fd);
        return -1;
    }
    return fd;
}

// The summary after an extraction, and the names that matched nothing.
// The exit status: 2 under -strict when anything failed, else 0.
int summary(const command_line& cmd, const run_stats& stats, const std::vector<std::string>& not_found)
{
    if (!cmd.options.lsonly) {
        printf("\n");
        printf("created %d files\n", stats.file_count.load());
        printf("created %d directories\n", stats.dir_count.load());
        printf("created %d symlinks\n", stats.sym_count.load());
        printf("created %d devices\n", stats.dev_count.load());
        printf("created %d fifos\n", stats.fifo_count.load());
        if (stats.failed_count > 0)
            printf("%d entries could not be created (see the messages above)\n", stats.failed_count.load());
    }
    fflush(stdout);
    for (const std::string& name : not_found)
        fprintf(stderr, "%s: not found in the image\n", name.c_str());
    return cmd.options.strict && (stats.failed_count > 0 || !not_found.empty()) ? 2 : 0;
}

// Counts, then lists or extracts, the selected entries of the open image.
// A failure is reported before the engine ends its threads, so that the
// writers stop where the run failed.
int extract(command_line& cmd, image& source)
{
    engine e(source, cmd.options);
    auto stop = [&](const fatal& f) {
        int status = failed(f);
        record_failure(e.failure, fatal::reported());
        return status;
    };
    if (fatal f = start_engine(e); f.failed())
        return stop(f);
    if (!init_created_inode(e.tree, source.sBlk.inode_count))
        return stop(fatal::aborting("failed to allocate created_inode\n"));
    if (fatal f = load_image_tables(source); f.failed())
        return stop(f);

    fallible<subdir_list*> selected = select_paths(cmd.paths.get());
    if (selected.error.failed())
        return stop(selected.error);
    std::unique_ptr<subdir_list, void (*)(subdir_list*)> selection(selected.value, free_subdir);

    walk_run run = e.walk();
    const char* destination = cmd.destination.c_str();
    uint32_t root_block = static_cast<uint32_t>(source.sBlk.root_inode >> 16);
    uint32_t root_offset = static_cast<uint32_t>(source.sBlk.root_inode & 0xFFFF);
    fallible<int> counted = pre_scan(run, destination, root_block, root_offset, selection.get());
    if (counted.error.failed())
        return stop(counted.error);
    if (counted.value == 1 && !make_destination(run, destination, root_block, root_offset)) {
        record_failure(e.failure, fatal::reported());
        return 1;
    }

    int to_write = progress_total(e.stats);
    printf("%d inodes (%d blocks) to write\n\n", e.stats.total_inodes.load(), to_write);

    if (cmd.options.progress)
        enable_progress_bar(e.progress);

    if (fatal f = dir_scan(run, destination, root_block, root_offset, selection.get()).error; f.failed())
        return stop(f);
    std::vector<std::string> not_found = unmatched_names(cmd.paths.get());
    // The walk is over: nothing reads the selection any more.
    selection.reset();
    cmd.paths.reset();

    if (fatal f = e.tree.finish(); f.failed())
        return stop(f);

    if (cmd.options.progress) {
        disable_progress_bar(e.progress);
        progress_bar(progress_done(e.stats), to_write, e.progress.columns);
    }
    return summary(cmd, e.stats, not_found);
}

}  // namespace

int run_depack(int argc, char* argv[])
{
    parsed_command_line parsed = parse_command_line(argc, argv);
    if (parsed.exit_status >= 0)
        return parsed.exit_status;
    if (parsed.error.failed())
        return failed(parsed.error);
    command_line& cmd = parsed.run;
    if (cmd.options.root_process)
        umask(0);

    // The image file is closed once the run is over: the engine's threads
    // have ended by then.
    unique_fd file(open_image_file(cmd.image));
    int fd = file.get();
    if (fd < 0)
        return 1;
    if (cmd.scan)
        return scan_image_file(fd, cmd.image);

    fallible<uint64_t> start = place_image(fd, argv[0], cmd.image, cmd.offset);
    if (start.error.failed())
        return failed(start.error);
    fallible<std::unique_ptr<image>> opened = open_image(fd, start.value, cmd.image, cmd.offset.given);
    if (opened.error.failed())
        return failed(opened.error);

    if (cmd.stat_only) {
        squashfs_stat(*opened.value, cmd.image);
        return 0;
    }
    return extract(cmd, *opened.value);
}

}  // namespace depack
