// Creation of links, devices, fifos and attributes inside the destination,
// and the escape attempts an image can make.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "depack/extract/output/attributes.h"
#include "depack/extract/output/create.h"
#include "depack/extract/output/safe_path.h"
#include "depack/format/inode.h"
#include "files.h"
#include "test_run.h"

using namespace depack;

namespace {

// Creates entries from hand-made inode records in a temporary destination and checks both what
// appears there and that a neighbouring directory stays as it was. make_inode fills a record,
// CreateTest::create passes it to create_inode and returns the error text, and the tests then look
// at the result with lstat so that links are not followed. The run's tree carries the state
// between calls: the destination, the superuser flag, the counters and the first path of each
// inode number, which turns a later entry of that number into a hard link. SetUp must set the
// destination and the inode table before any entry is created.
std::unique_ptr<inode_record> make_inode(int type, int number, int mode = 0640) {
    auto inode = std::make_unique<inode_record>();
    std::memset(inode.get(), 0, sizeof(inode_record));
    inode->type = type;
    inode->inode_number = number;
    inode->numbered = true;
    inode->mode = mode;
    inode->uid = 1234;
    inode->gid = 567;
    inode->time = 1000000000;
    return inode;
}

bool lstat_ok(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

// Takes the superuser flag from the effective user, so the same tests run with and without
// privileges and check ownership and devices only where these can be set.
run_options as_this_user() {
    run_options o;
    o.root_process = geteuid() == 0;
    return o;
}

// Holds a destination and a sibling directory with a file that no entry may reach. Member order
// matters: the references bind to parts of run, and dest and outside are built from tmp, so run
// and tmp have to be declared before them.
class CreateTest : public ::testing::Test {
protected:
    // The run's image: one without extended attributes.
    depack_test::test_run run{4096, 12, -1, as_this_user()};
    // This is a reference into the tree, so a test that assigns to it changes what the code under
    // test sees.
    bool& root_process = run.tree.entries.root_process;
    bool& force = run.options.force;
    std::atomic<int>& sym_count = run.stats.sym_count;
    std::atomic<int>& dev_count = run.stats.dev_count;
    std::atomic<int>& fifo_count = run.stats.fifo_count;
    kit_test::temp_dir tmp;
    std::string dest = tmp / "dest";
    std::string outside = tmp / "outside";

    void SetUp() override {
        mkdir(dest.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        kit_test::write_file(outside + "/secret", "secret");
        // Sets the mode explicitly so that the umask has no say; expect_outside_untouched compares
        // it with exactly 0600.
        chmod((outside + "/secret").c_str(), 0600);
        ASSERT_EQ(set_destination(run.tree.entries.dest, dest.c_str()), 1);
        init_created_inode(run.tree, 100);
    }
    std::string at(const std::string& rel) const { return dest + "/" + rel; }

    // Runs create_inode and returns what it wrote to standard error.
    std::string create(const std::string& path, inode_record* inode, int expect = 1) {
        testing::internal::CaptureStderr();
        fallible<int> made = create_inode(run.tree, path.c_str(), inode);
        // An entry that could not be made is not an error of the run: it shows in the message and
        // sometimes in the value. A refused fifo still gives 1, a failed hard link gives 0.
        EXPECT_FALSE(made.error.failed()) << path;
        EXPECT_EQ(made.value, expect) << path;
        return testing::internal::GetCapturedStderr();
    }

    // Each check catches another kind of leak: a changed mode, a hard link to the file (the count
    // would be 2), the time that make_inode stores, changed content, and new names in the
    // directory.
    void expect_outside_untouched() {
        struct stat st;
        ASSERT_TRUE(lstat_ok(outside + "/secret", st));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(st.st_mtime, 1000000000);
        EXPECT_EQ(kit_test::read_file(outside + "/secret"), "secret");
        for (const char* name : {"x", "d", "s", "h", "f"})
            EXPECT_FALSE(lstat_ok(outside + "/" + name, st)) << name;
    }
};

TEST(SafeName, RefusesWhatCouldLeaveTheDirectory) {
    EXPECT_TRUE(safe_name("a"));
    // Three dots are an ordinary name; only one or two dots have a meaning to the file system.
    EXPECT_TRUE(safe_name("..."));
    EXPECT_TRUE(safe_name(".hidden"));
    EXPECT_FALSE(safe_name(""));
    EXPECT_FALSE(safe_name("."));
    EXPECT_FALSE(safe_name(".."));
    EXPECT_FALSE(safe_name("a/b"));
    EXPECT_FALSE(safe_name("/"));
}

TEST_F(CreateTest, SymlinkFifoAndSocket) {
    auto link = make_inode(SQUASHFS_SYMLINK_TYPE, 1, 0777);
    strcpy(link->symlink, "../../outside/secret");
    EXPECT_EQ(create(at("link"), link.get()), "");
    // readlink adds no terminator, so the buffer starts as zeros and its last byte is held back.
    char target[100] = {};
    ASSERT_GT(readlink(at("link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../../outside/secret");  // stored verbatim, never followed

    auto fifo = make_inode(SQUASHFS_FIFO_TYPE, 2, 0640);
    EXPECT_EQ(create(at("fifo"), fifo.get()), "");
    struct stat st;
    ASSERT_TRUE(lstat_ok(at("fifo"), st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1000000000);

    auto sock = make_inode(SQUASHFS_SOCKET_TYPE, 3);
    // A socket counts as handled: the value is 1, a message is printed and nothing is created.
    EXPECT_EQ(create(at("sock"), sock.get()), "create_inode: socket " + at("sock") + " ignored\n");
    EXPECT_FALSE(lstat_ok(at("sock"), st));

    EXPECT_EQ(sym_count, 1);
    EXPECT_EQ(fifo_count, 1);
    // Only the superuser can give files to another owner, so the ids are checked only then.
    if (root_process) {
        ASSERT_TRUE(lstat_ok(at("link"), st));
        EXPECT_EQ(st.st_uid, 1234u);  // the link itself, not its target
        ASSERT_TRUE(lstat_ok(at("fifo"), st));
        EXPECT_EQ(st.st_gid, 567u);
    }
    expect_outside_untouched();
}

TEST_F(CreateTest, DevicesAsSuperuserAndOtherwise) {
    if (!root_process) GTEST_SKIP() << "device nodes need the superuser";
    auto dev = make_inode(SQUASHFS_CHRDEV_TYPE, 4, 0620);
    // The device number holds the major number above the low 8 bits: (4 << 8) | 64 = 1088 comes
    // out as major 4, minor 64.
    dev->data = (4 << 8) | 64;
    EXPECT_EQ(create(at("tty"), dev.get()), "");
    struct stat st;
    ASSERT_TRUE(lstat_ok(at("tty"), st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 4u);
    EXPECT_EQ(minor(st.st_rdev), 64u);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(dev_count, 1);

    // The process keeps its real privileges, so the refusal below comes from this flag and not
    // from the kernel.
    root_process = false;  // as an ordinary user would run
    auto blk = make_inode(SQUASHFS_BLKDEV_TYPE, 5);
    EXPECT_EQ(create(at("sda"), blk.get()),
              "create_inode: could not create block device " + at("sda") +
                  ", because you're not superuser!\n");
    EXPECT_FALSE(lstat_ok(at("sda"), st));
    // Its path is recorded, so a second name for it is a failed hard link.
    EXPECT_EQ(create(at("sda2"), blk.get(), 0),
              "create_inode: failed to create hardlink, because No such file or directory\n");
}

TEST_F(CreateTest, SecondEntryOfAnInodeIsAHardLink) {
    auto fifo = make_inode(SQUASHFS_FIFO_TYPE, 9);
    create(at("one"), fifo.get());
    // The record has the same number 9 as before, so this call links to the path stored by the
    // first one. The fifo counter therefore stays at 1.
    EXPECT_EQ(create(at("two"), fifo.get()), "");
    struct stat a, b;
    ASSERT_TRUE(lstat_ok(at("one"), a));
    ASSERT_TRUE(lstat_ok(at("two"), b));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_nlink, 2u);
    EXPECT_EQ(fifo_count, 1);
}

TEST_F(CreateTest, AnyInodeNumberHasARecord) {
    // SetUp passed 100 to init_created_inode. These numbers are zero, negative, just above 100 and
    // the largest 32-bit int, and each must start empty and then keep its own path.
    for (long long n : {0LL, -5LL, 101LL, 0x7fffffffLL}) {
        EXPECT_EQ(lookup_created_inode(run.tree, n), nullptr);
        record_created_inode(run.tree, n, "p");
        EXPECT_STREQ(lookup_created_inode(run.tree, n), "p");
    }
    clear_created_inode(run.tree);
    EXPECT_EQ(lookup_created_inode(run.tree, 0), nullptr);
}

TEST_F(CreateTest, UnknownTypeIsReportedAndNotRecorded) {
    auto odd = make_inode(12, 11);
    EXPECT_EQ(create(at("odd"), odd.get(), 0), "Unknown inode type 12 in create_inode_table!\n");
    // With no path recorded, a later entry with this number would not be taken for a hard link to
    // something that was never made.
    EXPECT_EQ(lookup_created_inode(run.tree, 11), nullptr);
}

// An earlier entry made a symbolic link to a directory outside; later
// entries try to create through it.
TEST_F(CreateTest, NothingIsCreatedThroughASymlinkMadeEarlier) {
    auto link = make_inode(SQUASHFS_SYMLINK_TYPE, 1, 0777);
    strcpy(link->symlink, outside.c_str());
    create(at("l"), link.get());
    // This is the system's text for ELOOP, the error expected wherever a path runs through a
    // symbolic link.
    const std::string loop = "Too many levels of symbolic links";

    auto fifo = make_inode(SQUASHFS_FIFO_TYPE, 2);
    EXPECT_EQ(create(at("l/x"), fifo.get()),
              "create_inode: failed to create fifo " + at("l/x") + ", because " + loop + "\n");
    auto sym = make_inode(SQUASHFS_SYMLINK_TYPE, 3, 0777);
    strcpy(sym->symlink, "anything");
    EXPECT_EQ(create(at("l/s"), sym.get()),
              "create_inode: failed to create symlink " + at("l/s") + ", because " + loop + "\n");
    if (root_process) {
        auto dev = make_inode(SQUASHFS_BLKDEV_TYPE, 4);
        EXPECT_EQ(create(at("l/d"), dev.get()),
                  "create_inode: failed to create block device " + at("l/d") + ", because " + loop + "\n");
    }
    // A hard link through the symlink, and one to a first path through it.
    auto first = make_inode(SQUASHFS_FIFO_TYPE, 5);
    create(at("f"), first.get());
    // The first path "f" is fine here; it is the new name that passes through the link.
    EXPECT_EQ(create(at("l/h"), first.get(), 0),
              "create_inode: failed to create hardlink, because " + loop + "\n");
    // Plants a first path that runs through the link to a file that does exist. If the link were
    // followed, the hard link would succeed and raise the link count that expect_outside_untouched
    // checks.
    record_created_inode(run.tree, 6, at("l/secret").c_str());
    auto other = make_inode(SQUASHFS_FIFO_TYPE, 6);
    EXPECT_EQ(create(at("h"), other.get(), 0),
              "create_inode: failed to create hardlink, because " + loop + "\n");
    // Names that leave the directory are refused outright.
    auto escape = make_inode(SQUASHFS_FIFO_TYPE, 7);
    // The ".." component gives EINVAL rather than ELOOP, because the name is refused before any
    // link matters.
    EXPECT_EQ(create(at("../outside/x"), escape.get()),
              "create_inode: failed to create fifo " + at("../outside/x") + ", because Invalid argument\n");
    expect_outside_untouched();
}

TEST_F(CreateTest, HardLinkToASymlinkLinksTheSymlinkItself) {
    auto link = make_inode(SQUASHFS_SYMLINK_TYPE, 8, 0777);
    strcpy(link->symlink, (outside + "/secret").c_str());
    create(at("sl"), link.get());
    // If the link were followed, "h" would become a second name of the outside file and that
    // file's link count would rise to 2.
    EXPECT_EQ(create(at("h"), link.get()), "");
    struct stat st;
    ASSERT_TRUE(lstat_ok(at("h"), st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    expect_outside_untouched();
}

TEST_F(CreateTest, ForceReplacesASymlinkInPlaceWithoutFollowingIt) {
    // Sets the option in the run itself, so what already stands at a path is replaced.
    force = true;
    symlink((outside + "/secret").c_str(), at("x").c_str());
    auto fifo = make_inode(SQUASHFS_FIFO_TYPE, 1, 0644);
    EXPECT_EQ(create(at("x"), fifo.get()), "");
    struct stat st;
    ASSERT_TRUE(lstat_ok(at("x"), st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    symlink((outside + "/secret").c_str(), at("s").c_str());
    // Number 2 differs from the fifo's number 1; with the same number this entry would become a
    // hard link to "x".
    auto sym = make_inode(SQUASHFS_SYMLINK_TYPE, 2, 0777);
    strcpy(sym->symlink, "new");
    EXPECT_EQ(create(at("s"), sym.get()), "");
    char target[16] = {};
    readlink(at("s").c_str(), target, sizeof(target) - 1);
    EXPECT_STREQ(target, "new");

    symlink((outside + "/secret").c_str(), at("h").c_str());
    EXPECT_EQ(create(at("h"), fifo.get()), "");  // a hard link replaces it too
    ASSERT_TRUE(lstat_ok(at("h"), st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    expect_outside_untouched();
}

class AttributesTest : public CreateTest {
protected:
    // Uses the owner and time that make_inode stores, so expect_outside_untouched also notices a
    // time set through a link.
    std::string attrs(const std::string& path, int mode, int force_mode, int expect) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_attributes(run.tree.entries, path.c_str(), mode, 1234, 567, 1000000000, force_mode), expect);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(AttributesTest, NeverThroughOrOnASymlink) {
    symlink((outside + "/secret").c_str(), at("x").c_str());
    symlink(outside.c_str(), at("l").c_str());
    const std::string loop = "Too many levels of symbolic links";
    // Mode 0777 with force_mode would show at once on the 0600 file if the link were followed.
    // Here the link is the last component of the path, in the next check it is a directory on the
    // way.
    EXPECT_EQ(attrs(at("x"), 0777, 1, 0), "set_attributes: failed to set time on " + at("x") + ", because " + loop + "\n");
    EXPECT_EQ(attrs(at("l/secret"), 0777, 1, 0),
              "set_attributes: failed to set time on " + at("l/secret") + ", because " + loop + "\n");
    expect_outside_untouched();
}

TEST_F(AttributesTest, MissingPathReportsOnlyTheTime) {
    // Owner and mode would fail on a missing path too, yet there is one message and the value 0.
    EXPECT_EQ(attrs(at("gone"), 0644, 1, 0),
              "set_attributes: failed to set time on " + at("gone") + ", because No such file or directory\n");
}

TEST_F(AttributesTest, ModesWithAndWithoutTheSuperuser) {
    struct stat st;
    kit_test::write_file(at("f"), "");
    chmod(at("f").c_str(), 0600);
    // Without force_mode the mode is kept unless it carries special bits.
    EXPECT_EQ(attrs(at("f"), 0644, 0, 1), "");
    ASSERT_TRUE(lstat_ok(at("f"), st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    if (root_process) {
        // 04755 carries the set-user-ID bit, so the mode is applied even though force_mode is 0.
        EXPECT_EQ(attrs(at("f"), 04755, 0, 1), "");
        ASSERT_TRUE(lstat_ok(at("f"), st));
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 567u);
    }
    root_process = false;  // an ordinary user loses the special bits
    // 06755 without its set-user-ID and set-group-ID bits is 0755; the rest is applied because
    // force_mode is 1.
    EXPECT_EQ(attrs(at("f"), 06755, 1, 1), "");
    ASSERT_TRUE(lstat_ok(at("f"), st));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The destination itself is the user's path and is set as given.
    EXPECT_EQ(attrs(dest, 0700, 1, 1), "");
    ASSERT_TRUE(lstat_ok(dest, st));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
