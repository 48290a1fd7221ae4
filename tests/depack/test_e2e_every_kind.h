// The "every kind" image that the end-to-end tests of each version extract,
// list and report: one base description holding every entry type, and each
// version's changes to it (attributes added to an entry, entries added
// after one), so that the versions' samples differ only where the versions do.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Directories, regular files (text, random, mixed, all zeros, empty, of a
// whole number of blocks, set-uid), hard links, a symbolic link, devices, a
// fifo and a socket, with owners, modes and times of their own.
inline const std::vector<std::string>& every_kind_base() {
    static const std::vector<std::string> lines = {
        "block_size 4096",
        "mkfs_time 1600000000",
        "dir / mode=0755 mtime=1500000000",
        "dir /etc mode=0750 uid=1000 gid=100 mtime=1500000100",
        R"(file /etc/passwd data="root:x:0:0:root:/root:/bin/sh\n" mode=0644 mtime=1500000200)",
        R"(file /etc/shadow data="root:*:1::::::\n" mode=0600 uid=1000 gid=100 mtime=1500000300)",
        "hardlink /etc/passwd2 target=/etc/passwd",
        "dir /bin mode=0755 mtime=1500000400",
        "file /bin/su fill=text size=10000 seed=1 mode=04755 mtime=1500000500",
        "hardlink /bin/su2 target=/bin/su",
        "symlink /bin/sh target=busybox uid=12 gid=13 mtime=1500000550",
        "dir /tmp mode=01777 mtime=1500000600",
        "file /big fill=mixed size=300000 seed=7 mode=0644 uid=4000 gid=4001 mtime=1500000700",
        "file /zeros fill=zeros size=100000 mode=0640 mtime=1500000800",
        R"(file /empty data="" mode=0444 mtime=1500000900)",
        "file /exact fill=random size=8192 seed=2 mode=0755 mtime=1500001000",
        "dir /dev mode=0755 mtime=1500001100",
        "fifo /dev/initctl mode=0600 mtime=1500001200",
        "chardev /dev/console major=5 minor=1 mode=0600 gid=5 mtime=1500001300",
        "blockdev /dev/sda major=8 minor=0 mode=0660 gid=6 mtime=1500001400",
        "socket /dev/log mtime=1500001500",
    };
    return lines;
}

// One version's change to the base entry at `path`.
struct kind_change {
    kind_change(std::string at, std::string more_attributes, std::vector<std::string> entries_after = {})
        : path(std::move(at)), attributes(std::move(more_attributes)), after(std::move(entries_after)) {}
    std::string path;
    std::string attributes;          // appended to its line
    std::vector<std::string> after;  // entries that follow it
};

// The base with `settings` in front (the version, ...) and `changes` made;
// a change to a path the base does not hold is a mistake in the test.
inline std::string every_kind(const std::string& settings, const std::vector<kind_change>& changes = {}) {
    std::vector<bool> used(changes.size(), false);
    std::string text = settings;
    for (const std::string& line : every_kind_base()) {
        const size_t start = line.find(' ') + 1, end = line.find(' ', start);
        const std::string path = line.substr(start, end - start);
        text += line;
        std::string more;
        for (size_t k = 0; k < changes.size(); k++) {
            if (changes[k].path != path) continue;
            used[k] = true;
            if (!changes[k].attributes.empty()) text += " " + changes[k].attributes;
            for (const std::string& entry : changes[k].after) more += entry + "\n";
        }
        text += "\n" + more;
    }
    for (size_t k = 0; k < changes.size(); k++)
        if (!used[k]) throw std::logic_error("the every-kind image has no entry " + changes[k].path);
    return text;
}

}  // namespace e2e
