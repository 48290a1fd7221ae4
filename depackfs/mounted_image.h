// Everything one mount serves its requests from, owned by its run
// (run.cpp) and handed to every request as the session's user data. The
// image and its tables are only read; the caches and the workers lock for
// themselves.
#pragma once

#include <atomic>
#include <cstdint>

#include "depackfs/attributes.h"

namespace depack {
struct image;
}

namespace depackfs {

struct tree_index;
class block_cache;
class listing_cache;
class file_cache;
class inflate_workers;

struct mounted_image {
    const depack::image& img;
    const tree_index& tree;
    owner_override owners;
    block_cache& blocks;
    listing_cache& listings;
    file_cache& files;
    // Started once the daemon has left its terminal: threads do not
    // survive the fork that leaves it.
    inflate_workers* workers = nullptr;
    uint32_t read_ahead = 0;  // blocks inflated ahead of an in-order reader
    // How long the kernel may keep names and attributes: the image never
    // changes while it is mounted.
    double timeout = 86400.0;
    // The kernel opens files without asking (set when the session starts).
    std::atomic<bool> no_open{false};
};

}  // namespace depackfs
