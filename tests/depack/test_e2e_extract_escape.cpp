// Images that try to write outside the destination: names that leave their
// directory, and symbolic links that later entries would go through or onto.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_e2e_extract_tree.h"

namespace {

// The text for ELOOP. No cycle is involved here: open gives the same error when O_NOFOLLOW finds a
// symbolic link as the last component.
const std::string loop = "Too many levels of symbolic links";

// The images are built with harmless names and then get the hostile ones written over them in the
// finished bytes. `outside` is a sibling of the destination, so "../outside" leads there from the
// top of the extracted tree.
class Escape : public ::testing::Test {
protected:
    kit_test::temp_dir tmp;
    std::string dest = tmp / "out";
    std::string outside = tmp / "outside";
    testimg::image_spec spec;

    void SetUp() override {
        mkdir(outside.c_str(), 0755);
        kit_test::write_file(outside + "/secret", "secret\n");
        // Sets the exact mode that expect_outside_untouched looks for, whatever the umask was.
        chmod((outside + "/secret").c_str(), 0600);
        spec.opts.uncompressed_inodes = true;  // names stay readable, so they can be rewritten
        spec.entries.push_back(testimg::make_dir("/", 0755));
    }

    // Writes the image with each `from` name (found exactly once) renamed to `to`.
    void write_renamed(const std::vector<std::pair<std::string, std::string>>& renames) {
        std::string bytes = testimg::make_image(spec);
        for (const auto& [from, to] : renames) {
            // Names of another length would shift everything behind them and break the offsets
            // stored in the image.
            ASSERT_EQ(from.size(), to.size());
            size_t at = bytes.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            // Searching from at + 1 also finds overlapping matches. Renames are applied in the
            // order given, so a name contained in a longer one has to come after it.
            ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from << " is not unique";
            bytes.replace(at, from.size(), to);
        }
        kit_test::write_file(tmp / "img", bytes);
    }

    void expect_outside_untouched() {
        struct stat st;
        // lstat looks at the entry itself, so a link put in place of the file would not pass for
        // it.
        ASSERT_EQ(lstat((outside + "/secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A hard link made to the secret from the destination would raise this to 2.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(kit_test::read_file(outside + "/secret"), "secret\n");
        EXPECT_EQ(e2e::count_entries(outside), 1);
        EXPECT_EQ(e2e::count_entries(tmp.path()), 4 + e2e::count_entries(dest)) << "img, out, outside, outside/secret";
    }
};

TEST_F(Escape, NamesThatLeaveTheirDirectoryAreSkipped) {
    spec.entries.push_back(testimg::make_file("/QQ", "dots\n"));
    spec.entries.push_back(testimg::make_file("/Q", "dot\n"));
    spec.entries.push_back(testimg::make_dir("/QQQQQQQQQQQQQQQ", 0755));
    spec.entries.push_back(testimg::make_file("/QQQQQQQQQQQQQQQ/inside", "in\n"));
    spec.entries.push_back(testimg::make_fifo("/RRR"));
    spec.entries.push_back(testimg::make_file("/kept", "kept\n"));
    write_renamed({{"QQQQQQQQQQQQQQQ", "../outside/evil"}, {"QQ", ".."}, {"Q", "."}, {"RRR", "a/b"}});

    auto r = e2e::depack({"-n", "-d", dest, tmp / "img"});
    EXPECT_EQ(r.status, 0);
    auto bad = [&](const std::string& name) {
        return "dir_scan: entry \"" + name + "\" in directory " + dest + " has an unsafe name, skipping\n";
    };
    // Listing order is the image's (sorted before the names were rewritten).
    EXPECT_EQ(r.err, bad(".") + bad("..") + bad("../outside/evil") + bad("a/b"));
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 32), "1 inodes (1 blocks) to write\n\n\nc");
    EXPECT_EQ(kit_test::read_file(dest + "/kept"), "kept\n");
    EXPECT_EQ(e2e::count_entries(dest), 1);
    expect_outside_untouched();
}

// Each later entry has the name of an earlier symbolic link to outside.
TEST_F(Escape, NothingGoesThroughOrOntoAnEarlierSymlink) {
    for (const char* name : {"/lnkA", "/lnkB", "/lnkC", "/lnkD", "/lnkE"})
        spec.entries.push_back(testimg::make_symlink(name, name[4] == 'A' ? outside : outside + "/secret"));
    spec.entries.push_back(testimg::make_dir("/zzzA", 0755));          // a directory through it
    spec.entries.push_back(testimg::make_file("/zzzA/passwd", "x\n"));
    spec.entries.push_back(testimg::make_file("/zzzB", "file\n"));     // a file onto it
    spec.entries.push_back(testimg::make_fifo("/zzzC"));               // a fifo onto it
    spec.entries.push_back(testimg::make_file("/data", "linked\n"));
    spec.entries.push_back(testimg::make_hardlink("/zzzD", "/data"));  // a hard link onto it
    spec.entries.push_back(testimg::make_device("/zzzE", false, 1, 3)); // a device onto it
    spec.opts.keep_order = true;
    write_renamed({{"zzzA", "lnkA"}, {"zzzB", "lnkB"}, {"zzzC", "lnkC"}, {"zzzD", "lnkD"}, {"zzzE", "lnkE"}});

    for (int with_force = 0; with_force < 2; with_force++) {
        SCOPED_TRACE(with_force ? "-force" : "no -force");
        std::vector<std::string> args = {"-n", "-d", dest, tmp / "img"};
        if (with_force) args.insert(args.begin(), "-f");
        auto r = e2e::depack(args);
        EXPECT_EQ(r.status, 0);
        std::string exists = "File exists";
        std::string dev_message = e2e::is_root()
            ? "create_inode: failed to create character device " + dest + "/lnkE, because " + exists + "\n"
            : "create_inode: could not create character device " + dest + "/lnkE, because you're not superuser!\n";
        if (!with_force) {
            EXPECT_EQ(r.err, "dir_scan: failed to open directory " + dest + "/lnkA, because " + exists + "\n" +
                                 "write_file: failed to create file " + dest + "/lnkB, because " + loop + "\n" +
                                 "create_inode: failed to create fifo " + dest + "/lnkC, because " + exists + "\n" +
                                 "create_inode: failed to create hardlink, because " + exists + "\n" + dev_message);
        } else {
            // -force replaces what is in place, but never goes through a link.
            EXPECT_EQ(r.err, "dir_scan: failed to open directory " + dest + "/lnkA, because " + loop + "\n" +
                                 (e2e::is_root() ? "" : dev_message));
            struct stat st;
            EXPECT_EQ(kit_test::read_file(dest + "/lnkB"), "file\n");
            ASSERT_EQ(lstat((dest + "/lnkC").c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(kit_test::read_file(dest + "/lnkD"), "linked\n");
            if (e2e::is_root()) {
                ASSERT_EQ(lstat((dest + "/lnkE").c_str(), &st), 0);
                EXPECT_TRUE(S_ISCHR(st.st_mode));
            }
        }
        expect_outside_untouched();
    }
}

}  // namespace
