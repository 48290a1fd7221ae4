// Helpers of the extraction and listing end-to-end tests: images made by
// our writer, runs of the built program (also as an ordinary user), and the
// comparison of an extracted tree with the image's description.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "depack/extract/walk/listing.h"
#include "files.h"
#include "run.h"
#include "testimg.h"

namespace e2e {

inline bool is_root() { return geteuid() == 0; }

// Runs depack with `args`; `as_nobody` drops to uid and gid 65534 first.
inline kit_test::run_result depack(const std::vector<std::string>& args, bool as_nobody = false) {
    std::vector<std::string> argv;
    if (as_nobody)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(DEPACK_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return kit_test::run(argv);
}

// The summary that ends an extraction's standard output.
inline std::string summary(int files, int dirs, int symlinks, int devices, int fifos) {
    return "\ncreated " + std::to_string(files) + " files\ncreated " + std::to_string(dirs) +
           " directories\ncreated " + std::to_string(symlinks) + " symlinks\ncreated " +
           std::to_string(devices) + " devices\ncreated " + std::to_string(fifos) + " fifos\n";
}

// A temporary folder that an ordinary user may write in too.
inline void open_to_all(const kit_test::temp_dir& dir) { chmod(dir.path().c_str(), 0777); }

// The description's entries by path, for hard link targets.
inline const testimg::entry* find_entry(const testimg::image_spec& spec, const std::string& path) {
    for (const testimg::entry& e : spec.entries)
        if (e.path == path) return &e;
    return nullptr;
}

// What a hard link entry stands for: the entry it names.
inline const testimg::entry& kind_of(const testimg::image_spec& spec, const testimg::entry& e) {
    return e.type == testimg::entry_type::hardlink ? *find_entry(spec, e.target) : e;
}

// How an extraction writes a hard link: as a link to the first path of its
// inode, or as a copy of its target (versions 1 and 2, whose inodes carry
// no number).
enum class hard_links { linked, copied };

// "N inodes (M blocks) to write" and the blank line after it, for the whole
// of `spec`: every non-directory counts as an inode, and a file's blocks
// count once under the first of its hard links, or once per path when the
// links are copies.
inline std::string to_write(const testimg::image_spec& spec, hard_links links) {
    int inodes = 0, files = 0, blocks = 0;
    for (const testimg::entry& e : spec.entries) {
        const testimg::entry& k = kind_of(spec, e);
        if (k.type == testimg::entry_type::directory) continue;
        inodes++;
        if (k.type != testimg::entry_type::file) continue;
        files++;
        if (links == hard_links::copied || e.type != testimg::entry_type::hardlink)
            blocks += static_cast<int>((testimg::file_bytes(k.data).size() + 4095) / 4096);
    }
    return std::to_string(inodes) + " inodes (" + std::to_string(inodes - files + blocks) + " blocks) to write\n\n";
}

// The summary that ends the extraction of the whole of `spec`: a hard link
// that is a link counts nothing, a copy counts as what it names.
inline std::string summary(const testimg::image_spec& spec, hard_links links) {
    int count[5] = {};  // files, directories, symlinks, devices, fifos
    for (const testimg::entry& e : spec.entries) {
        switch (links == hard_links::copied ? kind_of(spec, e).type : e.type) {
        case testimg::entry_type::file: count[0]++; break;
        case testimg::entry_type::directory: count[1]++; break;
        case testimg::entry_type::symlink: count[2]++; break;
        case testimg::entry_type::block_device:
        case testimg::entry_type::char_device: count[3]++; break;
        case testimg::entry_type::fifo: count[4]++; break;
        default: break;
        }
    }
    return summary(count[0], count[1], count[2], count[3], count[4]);
}

// `spec` with every hard link replaced by what it names, under its own path.
inline testimg::image_spec links_as_copies(const testimg::image_spec& spec) {
    testimg::image_spec out = spec;
    for (testimg::entry& e : out.entries)
        if (e.type == testimg::entry_type::hardlink) {
            std::string path = e.path;
            e = kind_of(spec, e);
            e.path = path;
        }
    return out;
}

// The notice a big-endian image brings before everything else.
inline std::string endian_notice(testimg::byte_order order, const std::string& image) {
    return order == testimg::byte_order::big ? "Reading a different endian SQUASHFS filesystem on " + image + "\n"
                                             : "";
}

// Counts every entry below `dir` (not `dir` itself).
inline int count_entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        n++;
        struct stat st;
        std::string child = dir + "/" + name;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += count_entries(child);
    }
    closedir(d);
    return n;
}

// Checks the extracted tree at `dest` entry by entry against `spec`, as the
// superuser (`root`) or an ordinary user with file-creation mask `mask`
// would have extracted it; nothing else may exist there.
inline void check_tree(const testimg::image_spec& spec, const std::string& dest, bool root,
                      mode_t mask = 022) {
    int expected = 0;
    for (const testimg::entry& e : spec.entries) {
        std::string path = e.path == "/" ? dest : dest + e.path;
        SCOPED_TRACE(path);
        const testimg::entry* kind = &e;
        if (e.type == testimg::entry_type::hardlink) kind = find_entry(spec, e.target);
        bool device = kind->type == testimg::entry_type::block_device ||
                      kind->type == testimg::entry_type::char_device;
        struct stat st;
        if (kind->type == testimg::entry_type::socket || (device && !root)) {
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "should not exist";
            continue;
        }
        if (e.path != "/") expected++;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "missing";
        if (e.type == testimg::entry_type::hardlink) {
            struct stat first;
            ASSERT_EQ(lstat((dest + e.target).c_str(), &first), 0);
            EXPECT_EQ(st.st_ino, first.st_ino) << "not a hard link of " << e.target;
            continue;
        }
        if (root) {
            EXPECT_EQ(st.st_uid, e.uid);
            EXPECT_EQ(st.st_gid, e.gid);
        } else {
            EXPECT_EQ(st.st_uid, 65534u);
        }
        mode_t stored = e.mode & 07777;
        mode_t created = stored & 0777 & ~mask;  // kept by an ordinary user without -force
        switch (e.type) {
        case testimg::entry_type::directory:
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // mkdir keeps the sticky bit of the mode it is given
            EXPECT_EQ(st.st_mode & 07777, root ? stored : (stored & 01777 & ~mask));
            EXPECT_EQ(st.st_mtime, e.mtime);
            break;
        case testimg::entry_type::file: {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            std::string bytes = testimg::file_bytes(e.data);
            EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size());
            EXPECT_TRUE(kit_test::read_file(path) == bytes) << "contents differ";
            EXPECT_EQ(st.st_mode & 07777, root ? stored : created);
            EXPECT_EQ(st.st_mtime, e.mtime);
            break;
        }
        case testimg::entry_type::symlink: {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            std::vector<char> target(e.target.size() + 2);
            ssize_t n = readlink(path.c_str(), target.data(), target.size());
            EXPECT_EQ(std::string(target.data(), n > 0 ? n : 0), e.target);
            break;
        }
        case testimg::entry_type::block_device:
        case testimg::entry_type::char_device:
            EXPECT_TRUE(e.type == testimg::entry_type::block_device ? S_ISBLK(st.st_mode) : S_ISCHR(st.st_mode));
            EXPECT_EQ(major(st.st_rdev), testimg::device_major(e.rdev));
            EXPECT_EQ(minor(st.st_rdev), testimg::device_minor(e.rdev));
            EXPECT_EQ(st.st_mode & 07777, stored);
            EXPECT_EQ(st.st_mtime, e.mtime);
            break;
        case testimg::entry_type::fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, root ? stored : stored & 0777);  // always set explicitly
            EXPECT_EQ(st.st_mtime, e.mtime);
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(count_entries(dest), expected);
}

// One line as the long listing prints it, from the description.
inline std::string long_line(const testimg::entry& e, const testimg::layout& where, const std::string& path) {
    static const int kind_bits[] = {0x4000, 0x8000, 0xA000, 0, 0x6000, 0x2000, 0x1000, 0xC000};
    char mode[11];
    depack::modestr(mode, kind_bits[static_cast<int>(e.type)] | static_cast<int>(e.mode & 07777));
    const passwd* pw = getpwuid(e.uid);
    const group* gr = getgrgid(e.gid);
    std::string owner = pw ? pw->pw_name : std::to_string(e.uid);
    std::string grp = gr ? gr->gr_name : std::to_string(e.gid);
    int names = static_cast<int>(owner.size() + grp.size());
    char size[64];
    if (e.type == testimg::entry_type::block_device || e.type == testimg::entry_type::char_device) {
        snprintf(size, sizeof size, "%*s%3u,%3u", std::clamp(18 - names, 0, 18), " ", testimg::device_major(e.rdev),
                 testimg::device_minor(e.rdev));
    } else {
        unsigned long long n = 0;
        if (e.type == testimg::entry_type::directory) n = where.find(e.path)->listing_size;
        if (e.type == testimg::entry_type::file) n = testimg::file_bytes(e.data).size();
        if (e.type == testimg::entry_type::symlink) n = e.target.size();
        snprintf(size, sizeof size, "%*llu", std::clamp(25 - names, 0, 25), n);
    }
    time_t when = e.mtime;
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M", gmtime(&when));
    std::string line = std::string(mode) + " " + owner + "/" + grp + " " + size + " " + date + " " + path;
    if (e.type == testimg::entry_type::symlink) line += " -> " + e.target;
    return line + "\n";
}

// The walk's order: a directory's line, then its entries by name, each
// subdirectory's contents right after its own line.
inline void expect_lines(const testimg::image_spec& spec, const testimg::layout& where, const std::string& dir,
                  const std::string& shown, std::string& out) {
    const testimg::entry* self = find_entry(spec, dir);
    out += long_line(*self, where, shown);
    std::map<std::string, const testimg::entry*> children;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const testimg::entry& e : spec.entries)
        if (e.path != "/" && e.path.compare(0, prefix.size(), prefix) == 0 &&
            e.path.find('/', prefix.size()) == std::string::npos)
            children[e.path.substr(prefix.size())] = &e;
    for (const auto& [name, e] : children) {
        if (e->type == testimg::entry_type::directory)
            expect_lines(spec, where, e->path, shown + "/" + name, out);
        else
            out += long_line(*e, where, shown + "/" + name);
    }
}

}  // namespace e2e
