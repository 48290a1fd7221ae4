// How the outputs that describe the tree name its entries: relative to the
// image's root, without a leading "./", the root itself as ".". The walk
// runs them from the path ".", so an entry's walk path is "./a/b".
#pragma once

#include <string>

namespace depack {

// The walk starts these outputs at this path.
constexpr const char* ARCHIVE_ROOT = ".";

inline std::string archive_path(const char* walk_path) {
    std::string path(walk_path);
    if (path.size() > 2 && path[0] == '.' && path[1] == '/') path.erase(0, 2);
    return path;
}

}  // namespace depack
