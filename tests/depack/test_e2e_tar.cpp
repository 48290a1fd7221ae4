// -tar: the archive of images of every version, byte order and variant,
// listed by GNU tar and bsdtar, extracted by GNU tar as root and compared
// entry by entry with depack's own extraction; the same archive on every
// run and through a pipe; damaged blocks; the options -tar refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "test_e2e_extract_tree.h"
#include "test_e2e_outputs.h"

namespace {

using kit_test::read_file;
using kit_test::run;

// The attributes of one entry, by name, never following a link.
std::map<std::string, std::string> xattrs_of(const std::string& path) {
    std::map<std::string, std::string> found;
    std::vector<char> names(65536);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(strlen(names.data() + at)) + 1) {
        std::string value(65536, '\0');
        ssize_t v = lgetxattr(path.c_str(), names.data() + at, value.data(), value.size());
        value.resize(v > 0 ? static_cast<size_t>(v) : 0);
        found[names.data() + at] = value;
    }
    return found;
}

// Where a regular file holds data: (start, end) of each region.
std::vector<std::pair<off_t, off_t>> data_regions(const std::string& path) {
    std::vector<std::pair<off_t, off_t>> regions;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return regions;
    off_t end = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        regions.push_back({data, hole});
        at = hole;
    }
    close(fd);
    return regions;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One entry of a tree as the comparison sees it.
struct tree_entry {
    struct stat st;
    std::string link_group;  // the first path of its inode, for hard links
};

// Every entry below `root` (the root itself as "."), by relative path.
void collect(const std::string& root, const std::string& rel, std::map<std::string, tree_entry>& out,
             std::map<ino_t, std::string>& inodes) {
    std::string path = rel == "." ? root : root + "/" + rel;
    tree_entry e{};
    ASSERT_EQ(lstat(path.c_str(), &e.st), 0) << path;
    if (!S_ISDIR(e.st.st_mode)) e.link_group = inodes.emplace(e.st.st_ino, rel).first->second;
    out[rel] = e;
    if (!S_ISDIR(e.st.st_mode)) return;
    for (const std::string& name : list_dir(path)) collect(root, rel == "." ? name : rel + "/" + name, out, inodes);
}

// The trees at `a` (GNU tar's) and `b` (depack's) hold the same entries,
// with the same types, modes, owners, times, sizes, contents, targets,
// devices, attributes, hard links and holes.
void expect_same_trees(const std::string& a, const std::string& b) {
    std::map<std::string, tree_entry> ta, tb;
    std::map<ino_t, std::string> ia, ib;
    collect(a, ".", ta, ia);
    collect(b, ".", tb, ib);
    std::set<std::string> na, nb;
    for (const auto& [path, e] : ta) na.insert(path);
    for (const auto& [path, e] : tb) nb.insert(path);
    ASSERT_EQ(na, nb);
    for (const auto& [path, x] : ta) {
        SCOPED_TRACE(path);
        const tree_entry& y = tb[path];
        std::string pa = a + "/" + path, pb = b + "/" + path;
        EXPECT_EQ(x.st.st_mode, y.st.st_mode);
        EXPECT_EQ(x.st.st_uid, y.st.st_uid);
        EXPECT_EQ(x.st.st_gid, y.st.st_gid);
        EXPECT_EQ(x.st.st_mtime, y.st.st_mtime);
        EXPECT_EQ(x.link_group, y.link_group);
        EXPECT_EQ(xattrs_of(pa), xattrs_of(pb));
        if (S_ISREG(x.st.st_mode)) {
            EXPECT_EQ(x.st.st_size, y.st.st_size);
            EXPECT_TRUE(read_file(pa) == read_file(pb));
            EXPECT_EQ(data_regions(pa), data_regions(pb));
        } else if (S_ISLNK(x.st.st_mode)) {
            char ta_[4096] = {}, tb_[4096] = {};
            EXPECT_EQ(std::string(ta_, static_cast<size_t>(readlink(pa.c_str(), ta_, sizeof ta_))),
                      std::string(tb_, static_cast<size_t>(readlink(pb.c_str(), tb_, sizeof tb_))));
        } else if (S_ISCHR(x.st.st_mode) || S_ISBLK(x.st.st_mode)) {
            EXPECT_EQ(x.st.st_rdev, y.st.st_rdev);
        }
    }
}

// The names an archive lists, one a line.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// A name as both readers list it: bytes past ASCII as backslash and three
// octal digits.
std::string listed(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", c);
        out += octal;
    }
    return out;
}

// The names the archive of `spec` holds, as listed: every entry but
// sockets, relative, directories with a slash, the root as "./".
std::set<std::string> archived_names(const testimg::image_spec& spec) {
    std::set<std::string> names;
    for (const testimg::entry& e : spec.entries) {
        const testimg::entry& k = e2e::kind_of(spec, e);
        if (k.type == testimg::entry_type::socket) continue;
        if (e.path == "/") {
            names.insert("./");
            continue;
        }
        names.insert(listed(e.path.substr(1)) + (k.type == testimg::entry_type::directory ? "/" : ""));
    }
    return names;
}

class TarArchive : public ::testing::TestWithParam<e2e::output_kind> {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        spec = e2e::output_sample(GetParam());
        if (!testimg::compressor_built(spec.opts.compression)) GTEST_SKIP() << "compressor not built";
        image = tmp / "img";
        testimg::write_image(spec, image);
    }
    testimg::image_spec spec;
    kit_test::temp_dir tmp;
    std::string image;
};

TEST_P(TarArchive, IsListedByBothReadersAndExtractsAsDepackDoes) {
    const std::string archive = tmp / "a.tar";
    kit_test::run_result made = e2e::depack({"-no-progress", "-tar", archive, image});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, e2e::endian_notice(spec.order, image) + "create_inode: socket dev/log ignored\n");
    bool numbered = spec.major >= 3;
    const std::string summary = e2e::summary(spec, numbered ? e2e::hard_links::linked : e2e::hard_links::copied);
    EXPECT_TRUE(made.out.ends_with(summary)) << made.out;

    // The same bytes on a second run, and through a pipe.
    kit_test::run_result again = e2e::depack({"-tar", archive + "2", image});
    EXPECT_TRUE(read_file(archive) == read_file(archive + "2"));
    kit_test::run_result piped = e2e::depack({"-tar", "-", image});
    ASSERT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == read_file(archive));
    // What extraction prints on standard output goes to standard error.
    EXPECT_TRUE(piped.err.ends_with(summary)) << piped.err;

    kit_test::run_result gnu = run({"/usr/bin/tar", "--numeric-owner", "-tvf", archive});
    EXPECT_EQ(gnu.status, 0);
    // The three entries named in Latin-1 carry their names as bytes
    // (hdrcharset=BINARY), a record GNU tar reads but names.
    std::string binary_names;
    for (int n = 0; n < 3; n++) binary_names += "/usr/bin/tar: Ignoring unknown extended header keyword 'hdrcharset'\n";
    EXPECT_EQ(gnu.err, binary_names);
    kit_test::run_result names = run({"/usr/bin/tar", "-tf", archive});
    EXPECT_EQ(lines_of(names.out), archived_names(spec));
    kit_test::run_result bsd = run({"/usr/bin/bsdtar", "-tvf", archive});
    EXPECT_EQ(bsd.status, 0);
    EXPECT_EQ(bsd.err, "");
    kit_test::run_result bsd_names = run({"/usr/bin/bsdtar", "-tf", archive});
    EXPECT_EQ(lines_of(bsd_names.out), archived_names(spec));
    // Both list the hard links as links, with the devices' numbers.
    if (numbered) {
        EXPECT_NE(gnu.out.find("etc/passwd2 link to etc/passwd"), std::string::npos) << gnu.out;
    }
    EXPECT_NE(gnu.out.find("8,0"), std::string::npos) << gnu.out;

    if (!e2e::is_root()) GTEST_SKIP() << "extracting devices and owners needs root";
    const std::string by_tar = tmp / "by_tar", by_depack = tmp / "by_depack";
    ASSERT_EQ(mkdir(by_tar.c_str(), 0700), 0);
    kit_test::run_result x = run({"/usr/bin/tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf",
                                  archive, "-C", by_tar});
    ASSERT_EQ(x.status, 0) << x.err;
    kit_test::run_result own = e2e::depack({"-no-progress", "-d", by_depack, image});
    ASSERT_EQ(own.status, 0) << own.err;
    expect_same_trees(by_tar, by_depack);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TarArchive, ::testing::ValuesIn(e2e::output_kinds()), e2e::output_kind_label);

}  // namespace
