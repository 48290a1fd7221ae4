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
#include "depack/cli/image_file.h"
#include "depack/cli/offset.h"
#include "depack/cli/stat.h"
#include "depack/extract/engine.h"
#include "depack/extract/output/archive_path.h"
#include "depack/extract/output/create.h"
#include "depack/extract/output/json_output.h"
#include "depack/extract/output/tar_output.h"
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

// The summary after an extraction, and the names that matched nothing.
// The exit status: 2 under -strict when anything failed, else 0.
// With -json there is no summary; with -tar it counts what the archive
// holds, on `info`.
int summary(const command_line& cmd, const run_stats& stats, const std::vector<std::string>& not_found,
            FILE* info)
{
    if (!cmd.options.lsonly && !cmd.json) {
        fprintf(info, "\n");
        fprintf(info, "created %d files\n", stats.file_count.load());
        fprintf(info, "created %d directories\n", stats.dir_count.load());
        fprintf(info, "created %d symlinks\n", stats.sym_count.load());
        fprintf(info, "created %d devices\n", stats.dev_count.load());
        fprintf(info, "created %d fifos\n", stats.fifo_count.load());
        if (stats.failed_count > 0)
            fprintf(info, "%d entries could not be created (see the messages above)\n", stats.failed_count.load());
    }
    fflush(info);
    fflush(stdout);
    for (const std::string& name : not_found)
        fprintf(stderr, "%s: not found in the image\n", name.c_str());
    return cmd.options.strict && (stats.failed_count > 0 || !not_found.empty()) ? 2 : 0;
}

// Opens -tar's file, never a terminal. -1 after the message.
int open_archive_file(const command_line& cmd, const char* program)
{
    bool standard = cmd.tar_file == "-";
    int fd = standard ? STDOUT_FILENO : open(cmd.tar_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) {
        fprintf(stderr, "%s: could not create the archive %s, because %s\n", program, cmd.tar_file.c_str(),
                strerror(errno));
        return -1;
    }
    if (isatty(fd)) {
        fprintf(stderr, "%s: will not write an archive to a terminal\n", program);
        if (!standard)
            close(fd);
        return -1;
    }
    return fd;
}

// Counts, then lists, extracts or writes to the chosen output the selected
// entries of the open image. A failure is reported before the engine ends
// its threads, so that the writers stop where the run failed.
int extract(command_line& cmd, image& source, const char* program)
{
    engine e(source, cmd.options);
    auto stop = [&](const fatal& f) {
        int status = failed(f);
        record_failure(e.failure, fatal::reported());
        return status;
    };
    // The outputs chosen instead of the tree; destroyed before the engine.
    unique_fd archive_file;  // closed after the archive is freed
    std::unique_ptr<tar_output> tar;
    std::unique_ptr<json_output> json;
    const char* destination = cmd.destination.c_str();
    if (cmd.tar) {
        int fd = open_archive_file(cmd, program);
        if (fd < 0)
            return 1;
        if (fd != STDOUT_FILENO)
            archive_file.reset(fd);
        else
            e.info = stderr;
        tar = std::make_unique<tar_output>(source, cmd.options, e.stats, e.failure, e.blocks);
        e.out = tar.get();
        destination = ARCHIVE_ROOT;
    } else if (cmd.json) {
        json = std::make_unique<json_output>(source, cmd.options, e.stats, stdout);
        e.out = json.get();
        destination = ARCHIVE_ROOT;
    }
    // -json reads no data: it starts no threads.
    if (!cmd.json) {
        if (fatal f = start_engine(e); f.failed())
            return stop(f);
    }
    // Once the caches are made: the archive holds files in them.
    if (tar != nullptr) {
        int fd = archive_file ? archive_file.get() : STDOUT_FILENO;
        if (fatal f = open_archive(*tar, fd, cmd.tar_file.c_str()); f.failed())
            return stop(f);
    }
    if (e.out == &e.tree && !init_created_inode(e.tree, source.sBlk.inode_count))
        return stop(fatal::aborting("failed to allocate created_inode\n"));
    if (fatal f = load_image_tables(source); f.failed())
        return stop(f);
    if (cmd.json) {
        printf("%s\n", json_image_line(source).c_str());
    }

    fallible<subdir_list*> selected = select_paths(cmd.paths.get());
    if (selected.error.failed())
        return stop(selected.error);
    std::unique_ptr<subdir_list, void (*)(subdir_list*)> selection(selected.value, free_subdir);

    walk_run run = e.walk();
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
    if (!cmd.json)
        fprintf(e.info, "%d inodes (%d blocks) to write\n\n", e.stats.total_inodes.load(), to_write);

    if (cmd.options.progress)
        enable_progress_bar(e.progress);

    if (fatal f = dir_scan(run, destination, root_block, root_offset, selection.get()).error; f.failed())
        return stop(f);
    std::vector<std::string> not_found = unmatched_names(cmd.paths.get());
    // The walk is over: nothing reads the selection any more.
    selection.reset();
    cmd.paths.reset();

    if (fatal f = e.out->finish(); f.failed())
        return stop(f);

    if (cmd.options.progress) {
        disable_progress_bar(e.progress);
        progress_bar(progress_done(e.stats), to_write, e.progress.columns);
    }
    return summary(cmd, e.stats, not_found, e.info);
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
    // Entries are made with their own modes; an archive or a listing with
    // the user's umask.
    if (cmd.options.root_process && !cmd.tar && !cmd.json)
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
        if (cmd.json)
            printf("%s\n", json_image_line(*opened.value).c_str());
        else
            squashfs_stat(*opened.value, cmd.image);
        return 0;
    }
    return extract(cmd, *opened.value, argv[0]);
}

}  // namespace depack
