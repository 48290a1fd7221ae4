// What giving an extracted entry its attributes needs to know of the run:
// the image its extended attributes are read from, the destination paths
// are resolved below, who runs it and what is asked, and which failures
// to set an attribute were reported already. Shared by the walk and the
// writer threads.
#pragma once

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "depack/extract/output/safe_path.h"

namespace depack {

struct image;

struct entry_context {
    entry_context(const image& img, bool root, bool without_xattrs)
        : source(img), root_process(root), no_xattrs(without_xattrs), euid(geteuid()), egid(getegid()) {}
    const image& source;
    destination dest;
    bool root_process;  // owners are set, devices made and every xattr namespace is allowed
    bool no_xattrs;     // extended attributes are left alone (-no-xattrs)
    const uid_t euid;   // the owner of what the run creates
    const gid_t egid;   // its group, outside directories that pass on their own
    std::mutex reported_lock;
    std::set<std::pair<unsigned, int>> reported;  // reported_lock: (namespace, errno) pairs
};

}  // namespace depack
