#include "depackfs/run.h"

#include <malloc.h>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "depack/cli/image_file.h"
#include "depack/cli/offset.h"
#include "depack/format/image.h"
#include "depackfs/block_cache.h"
#include "depackfs/file_cache.h"
#include "depackfs/listing_cache.h"
#include "depackfs/message_log.h"
#include "depackfs/mounted_image.h"
#include "depackfs/operations.h"
#include "depackfs/options.h"
#include "common/processors.h"
#include "depackfs/tree_index.h"
#include "depackfs/workers.h"

namespace depackfs {

namespace {

constexpr uint64_t MIB = 1024 * 1024;

int failed(const depack::fatal& f)
{
    f.print();
    return 1;
}

// The mount options FUSE is given: read-only, permissions checked by the
// kernel against the stored modes, the image's name as the source, then
// the user's own.
std::string fuse_option_list(const mount_options& o)
{
    std::string list = "ro,default_permissions,subtype=depackfs";
    // The source name is left out when it holds characters of the option syntax.
    if (o.image.find_first_of(",\\ \t\n") == std::string::npos) list += ",fsname=" + o.image;
    for (const std::string& more : o.fuse_options) list += "," + more;
    return list;
}

// A FUSE session, unmounted and destroyed when it goes.
struct session {
    fuse_session* se = nullptr;
    bool mounted = false, handlers = false;
    ~session() {
        if (se == nullptr) return;
        if (handlers) fuse_remove_signal_handlers(se);
        if (mounted) fuse_session_unmount(se);
        fuse_session_destroy(se);
    }
};

int serve(session& s, const mount_options& o, int threads)
{
    if (o.single_thread) return fuse_session_loop(s.se);
    std::unique_ptr<fuse_loop_config, void (*)(fuse_loop_config*)> config(fuse_loop_cfg_create(),
                                                                          fuse_loop_cfg_destroy);
    if (config == nullptr) return fuse_session_loop(s.se);
    fuse_loop_cfg_set_max_threads(config.get(), static_cast<unsigned>(threads));
    fuse_loop_cfg_set_clone_fd(config.get(), 0);
    return fuse_session_loop_mt(s.se, config.get());
}

}  // namespace

int run_depackfs(int argc, char* argv[])
{
    // One malloc arena for every thread: with one each, the request and
    // inflating threads keep the blocks they freed, and the daemon grew to
    // 97 MB on random reads of a 1 GiB image with a 64 MB cache; with one it
    // stays at 60 MB, at the same read speed.
    mallopt(M_ARENA_MAX, 1);
    parsed_options parsed = parse_options(argc, argv);
    if (parsed.exit_status >= 0) return parsed.exit_status;
    const mount_options& o = parsed.options;
    const char* name = o.image.c_str();

    unique_fd file(depack::open_image_file(name));
    if (!file) return 1;
    depack::fallible<uint64_t> start = depack::place_image(file.get(), "depackfs", name, o.offset);
    if (start.error.failed()) return failed(start.error);
    depack::fallible<std::unique_ptr<depack::image>> opened =
        depack::open_image(file.get(), start.value, name, o.offset.given != 0);
    if (opened.error.failed()) return failed(opened.error);
    const depack::image& img = *opened.value;
    if (depack::fatal f = depack::load_image_tables(*opened.value); f.failed()) return failed(f);
    depack::fallible<tree_index> indexed = index_tree(img, name);
    if (indexed.error.failed()) return failed(indexed.error);
    const tree_index& tree = indexed.value;

    // An eighth of the budget keeps listings, a sixteenth decoded block
    // lists of files, the rest inflated blocks.
    const uint64_t budget = o.cache_mb * MIB;
    const int processors = usable_processors();
    block_cache blocks(img, budget - budget / 8 - budget / 16);
    listing_cache listings(img, tree, budget / 8);
    file_cache files(img, budget / 16);
    // Ahead of an in-order reader: two blocks per processor, at most a
    // quarter of the block cache.
    const uint64_t block_size = img.sBlk.block_size;
    const uint32_t read_ahead =
        static_cast<uint32_t>(std::min<uint64_t>(2 * static_cast<uint64_t>(processors), (budget / 4) / block_size));
    mounted_image mount{img, tree, o.owners, blocks, listings, files, nullptr, read_ahead};

    std::vector<std::string> words = {"depackfs", "-o", fuse_option_list(o)};
    if (o.debug) words.emplace_back("-d");
    std::vector<char*> fuse_argv;
    for (std::string& w : words) fuse_argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());

    // Messages are written once each from here on (not under -d, whose
    // output repeats on purpose).
    std::optional<message_log> log;
    if (!o.debug) log.emplace();

    auto s = std::make_unique<session>();
    s->se = fuse_session_new(&args, &mount_operations(), sizeof(fuse_lowlevel_ops), &mount);
    fuse_opt_free_args(&args);
    if (s->se == nullptr) return 1;
    if (fuse_set_signal_handlers(s->se) != 0) return 1;
    s->handlers = true;
    if (fuse_session_mount(s->se, o.mountpoint.c_str()) != 0) return 1;
    s->mounted = true;
    if (!o.foreground) {
        openlog("depackfs", LOG_PID, LOG_DAEMON);
        if (log) log->to_syslog();
    }
    fuse_daemonize(o.foreground ? 1 : 0);
    inflate_workers workers(processors, static_cast<size_t>(processors) * 8);
    mount.workers = &workers;

    const int threads = std::max(16, 2 * processors);
    // A signal ends the loop with its number: an unmount asked for, not a failure.
    const int served = serve(*s, o, threads);
    s.reset();

    const cache_figures f = blocks.figures();
    char note[512];
    snprintf(note, sizeof note,
             "depackfs: %s unmounted from %s; block cache held at most %llu of its %llu bytes (%llu hits, %llu "
             "misses), listings at most %llu of %llu bytes, block lists at most %llu of %llu bytes\n",
             name, o.mountpoint.c_str(), static_cast<unsigned long long>(f.peak),
             static_cast<unsigned long long>(f.budget), static_cast<unsigned long long>(f.hits),
             static_cast<unsigned long long>(f.misses), static_cast<unsigned long long>(listings.peak()),
             static_cast<unsigned long long>(budget / 8), static_cast<unsigned long long>(files.peak()),
             static_cast<unsigned long long>(budget / 16));
    if (o.foreground)
        fputs(note, stderr);
    else
        syslog(LOG_INFO, "%s", note);
    return served < 0 ? 1 : 0;
}

}  // namespace depackfs
