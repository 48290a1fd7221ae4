// The settings of one depack run, parsed from the command line once by main
// and read by every part of the extraction below it; never changed once
// the run has started.
#pragma once

namespace depack {

// The size of each block cache unless -data-queue or -frag-queue says.
constexpr int DEFAULT_QUEUE_MBYTES = 256;

struct run_options {
    bool lsonly = false;        // list only, create nothing (-ls, -lls)
    bool info = false;          // print each entry as it is created (-info, -linfo)
    bool short_ls = true;       // false selects the long listing (-lls, -linfo)
    bool progress = true;       // draw the progress bar
    bool force = false;         // overwrite existing entries (-force)
    bool use_regex = false;     // selection names are extended regular expressions (-regex)
    bool no_xattrs = false;     // leave extended attributes alone (-no-xattrs)
    bool strict = false;        // a run where anything failed ends with status 2 (-strict)
    bool root_process = false;  // the effective user id is 0: owners and devices are made
    int processors = -1;        // inflating threads (-processors); -1: one per processor
    int data_queue_mbytes = DEFAULT_QUEUE_MBYTES;      // the data block cache (-data-queue)
    int fragment_queue_mbytes = DEFAULT_QUEUE_MBYTES;  // the fragment block cache (-frag-queue)
};

}  // namespace depack
