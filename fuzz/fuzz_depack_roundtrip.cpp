// Round trip: the input chooses a small image description (fuzz_depack_
// roundtrip_input.h), the test writer makes the image, the built depack
// extracts it, and what it made must be exactly the description: every
// entry with its type, permissions, owner, time, contents, link target,
// device numbers, hard links and 4.0 attributes, nothing more, with the
// standard output and error an extraction of it prints. Any difference
// stops the run with both sides and the description. Needs the superuser
// (owners and devices); run otherwise, it only writes the images. With
// ROUNDTRIP_SHOW set, it prints the description of every input it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_depack_roundtrip_extract.h"
#include "fuzz_depack_roundtrip_input.h"
#include "testimg.h"

using testimg::entry_type;

namespace {

std::string scratch;  // the run's folder: the image, the extraction, the captured output
bool superuser = false;
bool show_descriptions = false;  // ROUNDTRIP_SHOW set: print each input's description

const testimg::entry& kind_of(const testimg::image_spec& spec, const testimg::entry& e) {
    if (e.type != entry_type::hardlink) return e;
    for (const testimg::entry& t : spec.entries)
        if (t.path == e.target) return t;
    throw std::logic_error("hard link to a missing entry");
}

char kind_char(entry_type t) {
    switch (t) {
    case entry_type::directory: return 'd';
    case entry_type::file: return '-';
    case entry_type::symlink: return 'l';
    case entry_type::block_device: return 'b';
    case entry_type::char_device: return 'c';
    case entry_type::fifo: return 'p';
    default: return 's';
    }
}

// What extracting `spec` must leave on disk, by path. Versions 1 and 2
// store no inode numbers, so a hard link comes out as a copy, and no time
// but the image's for anything but directories and regular files.
std::map<std::string, roundtrip::found> expected_tree(const testimg::image_spec& spec) {
    const bool legacy = spec.major < 3;
    std::map<std::string, roundtrip::found> tree;
    for (const testimg::entry& e : spec.entries) {
        const testimg::entry& k = kind_of(spec, e);
        if (k.type == entry_type::socket) continue;  // never created
        roundtrip::found f;
        f.kind = kind_char(k.type);
        f.mode = k.type == entry_type::symlink ? 0777 : k.mode & 07777;
        f.uid = k.uid;
        f.gid = k.gid;
        const bool timed = k.type == entry_type::directory || k.type == entry_type::file || !legacy;
        f.mtime = timed ? k.mtime : spec.opts.mkfs_time;
        if (k.type == entry_type::file) f.contents = testimg::file_bytes(k.data);
        f.target = k.type == entry_type::symlink ? k.target : "";
        if (k.type == entry_type::block_device || k.type == entry_type::char_device) {
            f.major = testimg::device_major(k.rdev);
            f.minor = testimg::device_minor(k.rdev);
        }
        for (const testimg::xattr_entry& x : k.xattrs) f.xattrs[x.name] = x.value;
        tree[e.path] = f;
    }
    return tree;
}

// The paths of each non-directory inode: one group per owning entry with
// its hard links, or every path alone when links are copies.
std::vector<std::vector<std::string>> expected_links(const testimg::image_spec& spec) {
    std::map<std::string, std::vector<std::string>> by_owner;
    for (const testimg::entry& e : spec.entries) {
        const testimg::entry& k = kind_of(spec, e);
        if (k.type == entry_type::directory || k.type == entry_type::socket) continue;
        by_owner[spec.major < 3 ? e.path : k.path].push_back(e.path);
    }
    std::vector<std::vector<std::string>> groups;
    for (auto& [owner, paths] : by_owner) {
        std::sort(paths.begin(), paths.end());
        groups.push_back(paths);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::vector<std::vector<std::string>> found_links(const std::map<std::string, roundtrip::found>& tree) {
    std::map<unsigned long long, std::vector<std::string>> by_inode;
    for (const auto& [path, f] : tree)
        if (f.kind != 'd') by_inode[f.inode].push_back(path);
    std::vector<std::vector<std::string>> groups;
    for (auto& [inode, paths] : by_inode) groups.push_back(paths);  // paths come sorted from the map
    std::sort(groups.begin(), groups.end());
    return groups;
}

// The standard output of the extraction: the processors, the inodes and
// blocks to write (a file's blocks once per inode, or once per path when
// links are copies), and the summary (a hard link that is a link counts
// nothing).
std::string expected_output(const testimg::image_spec& spec, uint32_t block_size, int processors) {
    const bool copies = spec.major < 3;
    uint64_t inodes = 0, files = 0, blocks = 0;
    uint64_t count[5] = {};  // files, directories, symlinks, devices, fifos
    for (const testimg::entry& e : spec.entries) {
        const testimg::entry& k = kind_of(spec, e);
        if (k.type != entry_type::directory) inodes++;
        if (k.type == entry_type::file) {
            files++;
            if (copies || e.type != entry_type::hardlink)
                blocks += (testimg::file_bytes(k.data).size() + block_size - 1) / block_size;
        }
        switch (copies ? k.type : e.type) {
        case entry_type::file: count[0]++; break;
        case entry_type::directory: count[1]++; break;
        case entry_type::symlink: count[2]++; break;
        case entry_type::block_device:
        case entry_type::char_device: count[3]++; break;
        case entry_type::fifo: count[4]++; break;
        default: break;
        }
    }
    return "Parallel depack: Using " + std::to_string(processors) + (processors == 1 ? " processor\n" : " processors\n") +
           std::to_string(inodes) + " inodes (" + std::to_string(inodes - files + blocks) + " blocks) to write\n\n\n" +
           "created " + std::to_string(count[0]) + " files\ncreated " + std::to_string(count[1]) +
           " directories\ncreated " + std::to_string(count[2]) + " symlinks\ncreated " + std::to_string(count[3]) +
           " devices\ncreated " + std::to_string(count[4]) + " fifos\n";
}

// Standard error, its messages in any order: the notice of a big-endian
// image and one message per socket (names may hold line breaks).
std::vector<std::string> expected_messages(const testimg::image_spec& spec, const std::string& image,
                                           const std::string& dest) {
    std::vector<std::string> messages;
    if (spec.order == testimg::byte_order::big)
        messages.push_back("Reading a different endian SQUASHFS filesystem on " + image + "\n");
    for (const testimg::entry& e : spec.entries)
        if (kind_of(spec, e).type == entry_type::socket)
            messages.push_back("create_inode: socket " + dest + e.path + " ignored\n");
    return messages;
}

// True when `err` is exactly `messages`, each once, in some order.
bool same_messages(std::string err, const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
        size_t at = err.find(m);
        if (at == std::string::npos) return false;
        err.erase(at, m.size());
    }
    return err.empty();
}

std::string show(const roundtrip::found& f) {
    std::ostringstream s;
    s << f.kind << " mode " << std::oct << f.mode << std::dec << " owner " << f.uid << ":" << f.gid << " mtime "
      << f.mtime << " size " << f.contents.size() << " target '" << f.target << "' rdev " << f.major << ","
      << f.minor << " xattrs";
    for (const auto& [name, value] : f.xattrs) s << " " << name << "(" << value.size() << ")";
    return s.str();
}

[[noreturn]] void differs(const std::string& what, const std::string& description) {
    fprintf(stderr, "round trip: %s\n--- description:\n%s---\n", what.c_str(), description.c_str());
    abort();
}

void compare_trees(const std::map<std::string, roundtrip::found>& want,
                   const std::map<std::string, roundtrip::found>& got, const std::string& description) {
    for (const auto& [path, w] : want) {
        auto it = got.find(path);
        if (it == got.end()) differs(path + " is missing", description);
        const roundtrip::found& g = it->second;
        if (g.kind != w.kind || g.mode != w.mode || g.uid != w.uid || g.gid != w.gid ||
            g.mtime != w.mtime || g.contents != w.contents || g.target != w.target ||
            g.major != w.major || g.minor != w.minor || g.xattrs != w.xattrs)
            differs(path + "\n  want " + show(w) + "\n  got  " + show(g), description);
    }
    for (const auto& [path, g] : got)
        if (!want.count(path)) differs(path + " was not in the image", description);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    superuser = geteuid() == 0;
    show_descriptions = getenv("ROUNDTRIP_SHOW") != nullptr;
    if (!superuser) fprintf(stderr, "fuzz_depack_roundtrip: not the superuser, so images are only written\n");
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/roundtrip-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        exit(1);
    }
    scratch = pattern;
    atexit([] { roundtrip::remove_tree(scratch); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const roundtrip::described d = roundtrip::describe_input(data, size);
    if (show_descriptions) fprintf(stderr, "%s---\n", d.text.c_str());
    testimg::image_spec spec;
    testimg::layout where;
    const std::string image = scratch + "/image", dest = scratch + "/out";
    try {
        spec = testimg::parse_description(d.text);
        if (!superuser) {
            testimg::make_image(spec);
            return 0;
        }
        testimg::write_image(spec, image, &where);
    } catch (const std::runtime_error&) {
        return 0;  // a description the writer cannot make
    }
    const uint32_t block_size = spec.opts.block_size;
    roundtrip::run_result r = roundtrip::run_program(
        {DEPACK_BIN, "-n", "-p", std::to_string(d.processors), "-d", dest, image}, scratch);
    if (r.status != 0) differs("exit status " + std::to_string(r.status) + ", standard error:\n" + r.err, d.text);
    const std::string want_out = expected_output(spec, block_size, d.processors);
    if (r.out != want_out) differs("standard output\n" + r.out + "instead of\n" + want_out, d.text);
    if (!same_messages(r.err, expected_messages(spec, image, dest))) differs("standard error\n" + r.err, d.text);
    const std::map<std::string, roundtrip::found> tree = roundtrip::read_tree(dest);
    compare_trees(expected_tree(spec), tree, d.text);
    if (found_links(tree) != expected_links(spec)) differs("hard links differ", d.text);
    roundtrip::remove_tree(dest);
    return 0;
}
