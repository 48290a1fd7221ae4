#include "depack/extract/engine.h"

#include <signal.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "common/processors.h"
#include "depack/format/image.h"

namespace depack {

engine::engine(const image& img, const run_options& opts)
    : source(img), options(opts), blocks(img, failure), progress(stats, opts.progress),
      tree(img, opts, stats, failure, blocks) {}

// A cache size in Mbytes as a number of blocks of 2^block_log bytes.
static int64_t queue_blocks(int mbytes, int block_log)
{
    int shift = 20 - block_log;
    if (shift >= 0)
        return shift < 32 ? static_cast<int64_t>(mbytes) << shift : INT64_MAX;
    return shift > -32 ? static_cast<int64_t>(mbytes) >> -shift : 0;
}

static fatal start_threads(engine& e, int fragment_blocks, int data_blocks)
{
    // The processors this process may keep busy (its affinity mask, cut to
    // a cgroup's CPU limit) are the inflating threads unless -processors
    // says otherwise, and size the writers whatever -processors says. There
    // are never fewer than eight writers: they spend their time waiting in
    // the kernel, and on two processors 100,000 small files take 13% longer
    // with two writers than with eight; on fifteen, 13% less with twelve.
    int usable = usable_processors();
    int processors = e.options.processors == -1 ? usable : e.options.processors;
    if (fatal f = start_pipeline(e.blocks, fragment_blocks, data_blocks, processors); f.failed())
        return f;
    e.processors = processors;
    if (e.out == &e.tree) {
        if (fatal f = start_output(e.tree, processors, writer_count_for(usable)); f.failed())
            return f;
    }
    if (!start_progress(e.progress))
        return fatal::aborting("Failed to create thread\n");
    fprintf(e.info, "Parallel depack: Using %d processor%s\n", processors, processors == 1 ? "" : "s");
    return {};
}

fatal start_engine(engine& e)
{
    int block_log = e.source.sBlk.block_log;
    int64_t fragment_blocks = queue_blocks(e.options.fragment_queue_mbytes, block_log);
    int64_t data_blocks = queue_blocks(e.options.data_queue_mbytes, block_log);
    // Both reader queues hold fragment_blocks + data_blocks items, plus the
    // one slot a ring keeps free.
    if (fragment_blocks + data_blocks >= INT_MAX)
        return fatal::plain("FATAL ERROR aborting: data queue and fragment queue together are too "
                            "large for a block size of %d\n", static_cast<int>(e.source.sBlk.block_size));
    // A cache needs at least one entry to make progress.
    if (fragment_blocks < 1)
        fragment_blocks = 1;
    if (data_blocks < 1)
        data_blocks = 1;

    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGQUIT);
    if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0)
        return fatal::aborting("Failed to set signal mask in intialise_threads\n");
    fatal started = start_threads(e, static_cast<int>(fragment_blocks), static_cast<int>(data_blocks));
    if (started.failed())
        return started;
    if (pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0)
        return fatal::aborting("Failed to set signal mask in intialise_threads\n");
    return {};
}

}  // namespace depack
