// Compares a mounted image with depack's extraction of the same image,
// entry by entry: names, types, modes, owners, times, device numbers,
// sizes, contents, link targets and extended attributes, and that the
// paths extraction made as hard links of one file share one inode number
// (and link count) in the mount.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "files.h"

namespace fs_test {

inline std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

inline std::map<std::string, std::string> xattrs_of(const std::string& path) {
    std::map<std::string, std::string> out;
    std::vector<char> names(65536);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::string(names.data() + at).size()) + 1) {
        std::string name(names.data() + at);
        std::vector<char> value(65536);
        ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        out[name] = std::string(value.data(), v > 0 ? static_cast<size_t>(v) : 0);
    }
    return out;
}

struct compare_state {
    std::map<ino_t, ino_t> extracted_to_mounted;  // hard links: extraction inode -> mount inode
};

// `extracted` and `mounted` are the same entry; `links_shared`: the image
// stores inode numbers, so hard links are links in both.
inline void compare_entry(const std::string& extracted, const std::string& mounted, bool links_shared,
                          compare_state& state) {
    SCOPED_TRACE(mounted);
    struct stat x, m;
    ASSERT_EQ(lstat(extracted.c_str(), &x), 0);
    ASSERT_EQ(lstat(mounted.c_str(), &m), 0) << "missing in the mount";
    EXPECT_EQ(m.st_mode, x.st_mode);
    EXPECT_EQ(m.st_uid, x.st_uid);
    EXPECT_EQ(m.st_gid, x.st_gid);
    if (!S_ISLNK(x.st_mode)) {
        EXPECT_EQ(m.st_mtime, x.st_mtime);
    }
    EXPECT_EQ(xattrs_of(mounted), xattrs_of(extracted));
    if (S_ISCHR(x.st_mode) || S_ISBLK(x.st_mode)) {
        EXPECT_EQ(m.st_rdev, x.st_rdev);
    }
    if (S_ISREG(x.st_mode)) {
        EXPECT_EQ(m.st_size, x.st_size);
        EXPECT_TRUE(kit_test::read_file(mounted) == kit_test::read_file(extracted)) << "contents differ";
        if (links_shared) {
            EXPECT_EQ(m.st_nlink, x.st_nlink);
            auto [at, added] = state.extracted_to_mounted.emplace(x.st_ino, m.st_ino);
            if (!added) {
                EXPECT_EQ(m.st_ino, at->second) << "a hard link with an inode of its own";
            }
        }
    }
    if (S_ISLNK(x.st_mode)) {
        char a[70000], b[70000];
        ssize_t na = readlink(extracted.c_str(), a, sizeof a), nb = readlink(mounted.c_str(), b, sizeof b);
        EXPECT_EQ(std::string(b, nb > 0 ? static_cast<size_t>(nb) : 0), std::string(a, na > 0 ? static_cast<size_t>(na) : 0));
        EXPECT_EQ(m.st_size, nb);
    }
    if (S_ISDIR(x.st_mode)) {
        std::set<std::string> want = names_in(extracted), have = names_in(mounted);
        // Extraction makes no sockets; the mount shows them.
        for (auto n = have.begin(); n != have.end();) {
            struct stat s;
            n = lstat((mounted + "/" + *n).c_str(), &s) == 0 && S_ISSOCK(s.st_mode) ? have.erase(n) : std::next(n);
        }
        EXPECT_EQ(have, want);
        for (const std::string& n : want)
            if (have.count(n) != 0) compare_entry(extracted + "/" + n, mounted + "/" + n, links_shared, state);
    }
}

inline void compare_trees(const std::string& extracted, const std::string& mounted, bool links_shared) {
    compare_state state;
    compare_entry(extracted, mounted, links_shared, state);
}

}  // namespace fs_test
