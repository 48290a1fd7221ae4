// The extraction engine of one run: the counters, the run's recorded
// failure, the reading pipeline, the progress thread and the file system
// output with its writers, or the output the run chose instead (-tar,
// -json), which starts no threads. Destroying it ends and joins every thread it
// started: first the writers, which may still wait for blocks, then the
// progress thread, then the reader and the inflating threads.
#pragma once

#include <cstdio>

#include "depack/extract/output/tree_output.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/pipeline/pipeline.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"
#include "depack/extract/walk/progress.h"
#include "depack/extract/walk/walk.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;

struct engine {
    engine(const image& img, const run_options& opts);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    const image& source;
    const run_options& options;
    run_stats stats;
    failure_record failure;
    pipeline blocks;
    progress_state progress;
    tree_output tree;  // declared last: destroyed, and its writers ended, first
    int processors = 0;  // inflating threads, once started
    // Where entries are made: the tree, or another output set before
    // start_engine, owned by the caller and destroyed before the engine.
    output* out = &tree;
    // Where the engine's and the summary's lines go: standard error when
    // the run's output is standard output itself.
    FILE* info = stdout;

    // What the walks use of this run; entries are made in the output unless
    // the run only lists.
    walk_run walk() {
        return {source, options, stats, failure, options.lsonly ? nullptr : out};
    }
};

// Sizes the block caches from the options and the image's block size and
// starts the reader, the writers (for the tree output only), the progress
// thread and the inflating threads (one per processor the process may use
// unless -processors says otherwise), with SIGINT and SIGQUIT blocked in
// them, then prints the processor line.
fatal start_engine(engine& e);

}  // namespace depack
