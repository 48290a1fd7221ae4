// Whole version-3 images made by our writer, read back through the reading
// layer alone: superblock, id and fragment tables, both metadata tables,
// every listing and every inode.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_format_util.h"
#include "testimg.h"

using namespace fmt_test;

namespace {

// Builds images from a spec, reads them back through the reading layer and compares the result
// with the spec for contents and with the writer's layout for positions, counts and type codes. A
// read goes in a fixed order: read_super, then load_image_tables, then listings and inodes through
// the image's s_ops. Most of the tests share the one image behind test_image(), so they call
// reset_format before opening another. Inodes are read into the shared record behind
// test_record(), which the next read overwrites. A variant gives the minor version, byte order and
// writer options for one run of the round-trip test.
struct variant {
    const char* name;
    int minor;
    testimg::byte_order order;
    void (*adjust)(testimg::options&);
};

// Builds the tree that the round trip compares, with at least one entry of each kind the switch
// there handles. /dev and /many are not listed here; the writer makes them as parents, which the
// path count at the end of that test allows for.
testimg::image_spec sample(const variant& v) {
    testimg::image_spec spec;
    spec.minor = v.minor;
    spec.order = v.order;
    spec.opts.block_size = 4096;
    spec.opts.mkfs_time = 1268557500;
    // A null adjust keeps the writer's defaults. It runs after block_size and mkfs_time are set,
    // so a variant may override those too.
    if (v.adjust) v.adjust(spec.opts);
    using namespace testimg;
    spec.entries.push_back(make_dir("/etc", 0750, 0, 5, 11));
    spec.entries.push_back(make_file("/etc/motd", "hello\n", 0644, 1000, 100, 12));
    // 13000 bytes are three full 4096-byte blocks and a tail of 712. The setuid bit in 04755
    // checks that more than the nine permission bits survive.
    spec.entries.push_back(make_file("/etc/big", std::string(10000, 'x') + std::string(3000, 'y'), 04755, 0, 0, 13));
    spec.entries.push_back(make_file("/empty", "", 0600));
    spec.entries.push_back(make_symlink("/etc/link", "motd"));
    spec.entries.push_back(make_device("/dev/tty4", false, 4, 64));
    spec.entries.push_back(make_device("/dev/sda", true, 8, 0));
    spec.entries.push_back(make_fifo("/dev/fifo"));
    spec.entries.push_back(make_socket("/dev/sock"));
    spec.entries.push_back(make_hardlink("/etc/motd2", "/etc/motd"));
    // Enough entries for several runs and a listing over several blocks.
    for (int k = 0; k < 40; k++)
        spec.entries.push_back(make_file("/many/f" + std::to_string(k), std::string(k * 37, 'a' + k % 26), 0644, k % 3, 7));
    // The target is longer than the 300- and 100-byte metadata blocks that two variants ask for,
    // so reading this inode has to continue across blocks.
    spec.entries.push_back(make_symlink("/long", std::string(3000, 'L')));
    return spec;
}

// Loads the tables as a run does, after read_super; ends the process as
// main does when they fail to load.
void load_tables() {
    // Status 1 is what the death test below waits for, so it must stay different from the status 2
    // used there for a refused superblock.
    if (fatal f = load_image_tables(test_image()); f.failed()) {
        f.print();
        exit(1);
    }
}

// What the walk saw for one path. The inode is held by value because the shared record is reused;
// block, offset and type come from the directory entry, so they can be checked apart from the
// inode itself.
struct seen {
    inode_record inode;
    uint32_t block, offset, type;
};

// Walks the tree from the root, copying every inode read.
void walk(uint32_t block, uint32_t offset, const std::string& path, std::map<std::string, seen>& out) {
    // This is the same shared record that read_inode fills in the loop below, so dir_inode must
    // not be read once the first child has been loaded.
    inode_record* dir_inode = &test_record();
    dir_listing_ptr dir = test_image().s_ops.squashfs_opendir(test_image(), block, offset, *dir_inode);
    // A failed ASSERT returns from this call only, not from the test. The caller goes on with an
    // incomplete map, and the missing paths then fail at its got.count check.
    ASSERT_NE(dir, nullptr) << path;
    const char* name;
    uint32_t b, o, t;
    while (squashfs_readdir(dir.get(), &name, &b, &o, &t)) {
        std::string child = path + "/" + name;
        inode_record* i = test_image().s_ops.read_inode(test_image(), b, o, test_record());
        ASSERT_NE(i, nullptr) << child;
        // The copy has to be made before the recursion, which overwrites the record that i points
        // to.
        out[child] = {*i, b, o, t};
        // Type 1 is a directory. The listing stays open during the recursion, so there is one open
        // listing for each level of the path.
        if (t == 1) walk(b, o, child, out);
    }
    dir.reset();
}

// Carries the parameter and nothing else. The plain TEST cases below that use the same suite name
// do not derive from it, so they run once and not once per variant.
class WriterImage : public testing::TestWithParam<variant> {};

TEST_P(WriterImage, EveryEntryReadsBack) {
    testimg::image_spec spec = sample(GetParam());
    testimg::layout where;
    std::string image = testimg::make_image(spec, &where);
    reset_format();
    image_file file(bytes(image.begin(), image.end()));
    // A big-endian image makes read_super write a notice. It is captured only to keep the test
    // output quiet; the exact text is checked in the fragment table test.
    testing::internal::CaptureStderr();
    ASSERT_FALSE(read_super(test_image(), "img").failed());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_image().swap, GetParam().order == testimg::byte_order::big ? 1 : 0);
    EXPECT_EQ(test_image().sBlk.inode_count, where.inode_count);
    load_tables();
    EXPECT_EQ(test_image().fragment_table.size(), where.fragment_count);

    std::map<std::string, seen> got;
    // root_inode packs two numbers: the block's position above bit 16 and the offset inside the
    // unpacked block in the low 16 bits. 0x00200040 would mean block 0x20, offset 0x40. The empty
    // path makes the children "/etc" and so on, and the root itself gets no entry in got.
    walk(static_cast<uint32_t>(test_image().sBlk.root_inode >> 16), test_image().sBlk.root_inode & 0xFFFF, "", got);

    for (size_t k = 0; k < spec.entries.size(); k++) {
        const testimg::entry& e = spec.entries[k];
        const testimg::entry_layout& l = where.entries[k];
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(got.count(e.path));
        const seen& s = got[e.path];
        const inode_record& i = s.inode;
        EXPECT_EQ(s.block, l.inode_block);
        EXPECT_EQ(s.offset, l.inode_offset);
        EXPECT_EQ(i.type, static_cast<int>(l.type_code));
        // Inode codes above 7 are the extended forms, but a directory entry keeps the basic code:
        // an extended file has inode type 9 and is listed as 9 - 7 = 2.
        EXPECT_EQ(s.type, l.type_code > 7 ? l.type_code - 7 : l.type_code);
        EXPECT_EQ(i.inode_number, static_cast<int>(l.inode_number));
        // A hard link has no attributes of its own, as mode, owner and data belong to its target's
        // inode. Place, type and number have been compared by now.
        if (e.type == testimg::entry_type::hardlink) continue;
        // The low 12 bits are the permissions with setuid, setgid and sticky, so 04755 compares as
        // 0x9ED. The file type sits in the top four bits, which the cases below check with 0xF000.
        EXPECT_EQ(i.mode & 0xFFF, static_cast<int>(e.mode));
        EXPECT_EQ(i.uid, e.uid);
        EXPECT_EQ(i.gid, e.gid);
        switch (e.type) {
        case testimg::entry_type::file: {
            EXPECT_EQ(i.mode & 0xF000, 0x8000);
            EXPECT_EQ(i.time, e.mtime);
            EXPECT_EQ(i.data, static_cast<int64_t>(e.data.bytes.size()));
            EXPECT_EQ(i.start, static_cast<int64_t>(l.data_start));
            EXPECT_EQ(i.fragment, l.fragment);
            // This must stop the test on a mismatch, because i.blocks sizes the vector and the
            // read below. /etc/big has 3 words when its tail goes into a fragment and 4 when the
            // tail is stored as a block.
            ASSERT_EQ(i.blocks, static_cast<int>(l.block_words.size()));
            std::vector<uint32_t> words(i.blocks);
            // The record holds only the place where the block words start. They are read from the
            // inode table here, so the tables must still be loaded.
            EXPECT_EQ(test_image().s_ops.read_block_list(test_image(), words.data(), i.block_list, i.blocks), 1);
            EXPECT_EQ(words, l.block_words);
            // 0xFFFFFFFF is the index that means no fragment; using it to index fragment_entries
            // would run far out of range.
            if (i.fragment != 0xFFFFFFFF) {
                EXPECT_EQ(i.offset, static_cast<int>(l.fragment_offset));
                // The fragment holds what is left after the full blocks: 13000 % 4096 = 712 for
                // /etc/big, and the whole file when it is shorter than a block. The 4096 has to
                // match the block size set in sample.
                EXPECT_EQ(i.fragment_bytes, static_cast<int>(e.data.bytes.size() % 4096));
                uint64_t start;
                int size;
                ASSERT_EQ(test_image().s_ops.read_fragment(test_image(), i.fragment, &start, &size), 1);
                EXPECT_EQ(start, where.fragment_entries[i.fragment].first);
                EXPECT_EQ(static_cast<uint32_t>(size), where.fragment_entries[i.fragment].second);
            } else {
                EXPECT_EQ(i.fragment_bytes, 0);
            }
            break;
        }
        case testimg::entry_type::symlink:
            EXPECT_EQ(i.mode & 0xF000, 0xA000);
            EXPECT_EQ(i.symlink, e.target);
            EXPECT_EQ(i.data, static_cast<int64_t>(e.target.size()));
            break;
        case testimg::entry_type::block_device:
        case testimg::entry_type::char_device:
            EXPECT_EQ(i.data, e.rdev);
            break;
        case testimg::entry_type::directory:
            EXPECT_EQ(i.mode & 0xF000, 0x4000);
            EXPECT_EQ(i.time, e.mtime);
            EXPECT_EQ(i.data, l.listing_size);
            break;
        default:
            EXPECT_EQ(i.data, 0);
            break;
        }
    }
    // The parents the writer made, /dev and /many, add two paths.
    EXPECT_EQ(got.size(), spec.entries.size() + 2);
}

// The last argument turns each variant's name into part of the test's name, so names must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Variants, WriterImage,
    testing::Values(
        variant{"little", 1, testimg::byte_order::little, nullptr},
        variant{"big", 1, testimg::byte_order::big, nullptr},
        variant{"big30", 0, testimg::byte_order::big, nullptr},
        variant{"check_uncompressed", 1, testimg::byte_order::little,
                [](testimg::options& o) {
                    o.check_data = o.uncompressed_inodes = o.uncompressed_fragments = true;
                }},
        variant{"small_blocks_short_runs", 1, testimg::byte_order::big,
                [](testimg::options& o) {
                    o.metadata_block_size = 300;
                    // With three entries to a run, the 40 files of /many need at least 14 runs, so
                    // the reader meets many run headers within one listing.
                    o.run_entries = 3;
                }},
        variant{"extended", 1, testimg::byte_order::little, [](testimg::options& o) { o.extended_inodes = true; }},
        variant{"extended_big_check", 1, testimg::byte_order::big,
                [](testimg::options& o) {
                    o.extended_inodes = o.check_data = true;
                    o.metadata_block_size = 100;
                }},
        variant{"no_fragments", 1, testimg::byte_order::little, [](testimg::options& o) { o.fragments = false; }},
        variant{"always_fragments", 1, testimg::byte_order::big,
                [](testimg::options& o) { o.always_use_fragments = true; }}),
    [](const testing::TestParamInfo<variant>& p) { return std::string(p.param.name); });

// A fragment entry takes 16 bytes, so 512 of them fill one 8192-byte metadata block exactly and
// the 513th opens a second. The two counts test both sides of that edge.
TEST(WriterImage, FragmentTablesOf512And513Entries) {
    for (auto order : {testimg::byte_order::little, testimg::byte_order::big})
        for (int files : {512, 513}) {
            testimg::image_spec spec;
            spec.order = order;
            spec.opts.block_size = 4096;
            // Each 3000-byte file fills a fragment block of its own.
            for (int k = 0; k < files; k++)
                spec.entries.push_back(testimg::make_file("/f" + std::to_string(k), std::string(3000, char('a' + k % 26))));
            testimg::layout where;
            std::string image = testimg::make_image(spec, &where);
            // Two tails of 3000 bytes do not fit into one 4096-byte block, so the number of
            // fragments equals the number of files. The expected block counts and the index k
            // below rely on that.
            ASSERT_EQ(where.fragment_count, static_cast<uint32_t>(files));
            EXPECT_EQ(where.fragment_blocks.size(), files == 512 ? 1u : 2u);
            reset_format();
            image_file file(bytes(image.begin(), image.end()));
            testing::internal::CaptureStderr();
            ASSERT_FALSE(read_super(test_image(), "img").failed());
            load_tables();
            // The whole text is compared, so loading the tables must add nothing to the notice for
            // big-endian images and little-endian ones must stay silent.
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      order == testimg::byte_order::big ? "Reading a different endian SQUASHFS filesystem on img\n" : "");
            for (int k = 0; k < files; k++) {
                uint64_t start;
                int size;
                ASSERT_EQ(read_fragment(test_image(), k, &start, &size), 1);
                EXPECT_EQ(start, where.fragment_entries[k].first);
                EXPECT_EQ(static_cast<uint32_t>(size), where.fragment_entries[k].second);
            }
        }
}

// Damaged images: each trips one check of the reading layer.
struct damage_case {
    const char* what;
    void (*damage)(testimg::image_spec&);
    std::string err;  // the message of the failed read
};

TEST(WriterImage, DamagedInodesAndListingsAreRefused) {
    // Indexes 1 and 2 are /d/f and /d/l in the spec built below. The owners 0 and 5 give two uid
    // entries. Only gid 6 needs a gid entry, since a gid equal to the uid is not stored
    // separately. A file size of 0xFFFFFFF0 calls for about a million 4-byte block words, far
    // beyond this small inode table.
    const damage_case cases[] = {
        {"uid index", [](testimg::image_spec& s) { s.entries[1].inode_fields.push_back({"uid", 9}); },
         "has uid index 9, but the uid table has 2 entries\n"},
        {"gid index", [](testimg::image_spec& s) { s.entries[1].inode_fields.push_back({"guid", 7}); },
         "has gid index 7, but the gid table has 1 entries\n"},
        {"type code", [](testimg::image_spec& s) { s.entries[1].inode_fields.push_back({"type", 12}); },
         "Unknown inode type 12 in read_inode!\n"},
        {"file size", [](testimg::image_spec& s) { s.entries[1].inode_fields.push_back({"file_size", 0xFFFFFFF0}); },
         "runs past the end of the inode table\n"},
        {"link size", [](testimg::image_spec& s) { s.entries[2].inode_fields.push_back({"symlink_size", 60000}); },
         "runs past the end of the inode table\n"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        testimg::image_spec spec;
        spec.opts.block_size = 4096;
        // The cases address the entries by index, so these three must keep their order.
        spec.entries.push_back(testimg::make_dir("/d", 0755, 0, 0));
        spec.entries.push_back(testimg::make_file("/d/f", "data", 0644, 5, 6));
        spec.entries.push_back(testimg::make_symlink("/d/l", "f"));
        c.damage(spec);
        testimg::layout where;
        std::string image = testimg::make_image(spec, &where);
        reset_format();
        image_file file(bytes(image.begin(), image.end()));
        // The damage sits inside single inodes, so the superblock and the tables must still load;
        // it may only show when the inode is read.
        ASSERT_FALSE(read_super(test_image(), "img").failed());
        load_tables();
        // The comparison needs the std::string, as two const char pointers would be compared by
        // address and not by text.
        const testimg::entry_layout* l = where.find(c.what == std::string("link size") ? "/d/l" : "/d/f");
        ASSERT_NE(l, nullptr);
        // Capturing starts after loading, so err holds just what read_inode wrote. The refusal
        // itself is a null result, not an exit.
        testing::internal::CaptureStderr();
        EXPECT_EQ(test_image().s_ops.read_inode(test_image(), l->inode_block, l->inode_offset, test_record()), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

TEST(WriterImage, AHugeInodeCountInASmallImageIsRefusedBeforeAnyAllocation) {
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/f", "x"));
    spec.dmg.superblock.push_back({"inode_count", 0xFFFFFFFF});
    std::string image = testimg::make_image(spec);
    reset_format();
    image_file file(bytes(image.begin(), image.end()));
    // The refusal must come from read_super itself; load_tables is never called here. The message
    // is returned in the result and read with text().
    fatal refused = read_super(test_image(), "img");
    EXPECT_TRUE(refused.failed());
    std::string err = refused.text();
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves out
    // the table's size, which depends on the writer.
    EXPECT_EQ(err.rfind("Filesystem on img claims 4294967295 inodes, more than its inode table of ", 0), 0u) << err;
}

TEST(WriterImageDeathTest, AnOversizedMetadataBlockEndsTheRun) {
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/f", "x"));
    spec.dmg.metablocks.push_back({testimg::table_kind::inode, 0, 0x8000 | 9000});
    std::string image = testimg::make_image(spec);
    // The block runs in a child process, so the exit in load_tables does not end the test program.
    // A refused superblock leaves with 2, which cannot pass for the expected 1. The final $
    // requires the fatal line to be the last thing written.
    EXPECT_EXIT(
        {
            reset_format();
            image_file file(bytes(image.begin(), image.end()));
            if (read_super(test_image(), "img").failed()) exit(2);
            load_tables();
        },
        testing::ExitedWithCode(1),
        "read_block: metadata block at [0-9]+ has a stored length of 9000, more than 8192\n"
        "FATAL ERROR aborting: uncompress_inode_table: failed to read block\n$");
}

// A table that fails to load is a result carrying the fatal message, and
// the process goes on.
TEST(WriterImage, AFailedLoadIsAResult) {
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/f", std::string(5000, 'f')));
    std::string image = testimg::make_image(spec);
    reset_format();
    image_file file(bytes(image.begin(), image.end()));
    ASSERT_FALSE(read_super(test_image(), "img").failed());
    // The directory table now runs to the end of the image and beyond.
    test_image().sBlk.fragment_table_start = test_image().sBlk.directory_table_end = image.size() + 100;
    testing::internal::CaptureStderr();
    // Called directly and not through load_tables, which would print the message and exit.
    fatal failed = load_image_tables(test_image());
    testing::internal::GetCapturedStderr();  // the block's own message
    EXPECT_EQ(failed.text(), "FATAL ERROR aborting: uncompress_directory_table: failed to read block\n");
}

// Two images open in one process, of different versions and byte orders,
// each read through its own object, in turns.
TEST(WriterImage, TwoImagesAreReadSideBySide) {
    testimg::image_spec old_spec, new_spec;
    old_spec.major = 2;
    old_spec.minor = 0;
    old_spec.order = testimg::byte_order::big;
    old_spec.entries.push_back(testimg::make_file("/old", "from version 2\n"));
    new_spec.major = 4;
    new_spec.minor = 0;
    new_spec.entries.push_back(testimg::make_file("/new", "from 4.0\n"));
    new_spec.entries.push_back(testimg::make_symlink("/link", "new"));
    kit_test::temp_dir dir;
    testimg::write_image(old_spec, dir / "old");
    testimg::write_image(new_spec, dir / "new");
    // Each object has its own descriptor, superblock, tables and s_ops, and the shared
    // test_image() is not involved. Anything kept outside the objects would mix up the two
    // versions.
    image a, b;
    a.fd = open((dir / "old").c_str(), O_RDONLY);
    b.fd = open((dir / "new").c_str(), O_RDONLY);
    testing::internal::CaptureStderr();
    ASSERT_FALSE(read_super(a, "a").failed());
    ASSERT_FALSE(read_super(b, "b").failed());
    ASSERT_FALSE(load_image_tables(a).failed());
    ASSERT_FALSE(load_image_tables(b).failed());
    // One notice, naming a: only the version 2 image is big-endian. The capture spans both images,
    // so b must add nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Reading a different endian SQUASHFS filesystem on a\n");
    // Listings come back sorted by name, so "link" precedes "new" although the spec adds /new
    // first.
    const std::vector<std::string> old_names = {"old"}, new_names = {"link", "new"};
    // The second round reads a again after b has been used, which would fail if b's reads had
    // changed anything that a depends on.
    for (int round = 0; round < 2; round++) {
        for (const image* img : {&a, &b}) {
            dir_listing_ptr listing = img->s_ops.squashfs_opendir(
                *img, static_cast<uint32_t>(img->sBlk.root_inode >> 16), img->sBlk.root_inode & 0xFFFF, test_record());
            ASSERT_NE(listing, nullptr);
            EXPECT_EQ(names_of(listing.get()), img == &a ? old_names : new_names);
        }
    }
    EXPECT_EQ(a.sBlk.major, 2);
    EXPECT_EQ(b.sBlk.major, 4);
    close(a.fd);
    close(b.fd);
}

// open_image hands back the image, checked, or the message a run writes.
TEST(OpenImage, GivesTheImageOrTheMessage) {
    testimg::image_spec spec;
    spec.entries.push_back(testimg::make_file("/f", "x"));
    std::string made = testimg::make_image(spec);
    kit_test::temp_dir dir;
    // Ten bytes in front put the superblock at offset 10, the offset opened first below and the
    // one that the later hint has to find.
    kit_test::write_file(dir / "fs", std::string(10, 'z') + made);
    kit_test::write_file(dir / "junk", std::string(200, 'z'));
    int fs = open((dir / "fs").c_str(), O_RDONLY), junk = open((dir / "junk").c_str(), O_RDONLY);

    fallible<std::unique_ptr<depack::image>> opened = open_image(fs, 10, "fs", true);
    ASSERT_FALSE(opened.error.failed());
    EXPECT_EQ(opened.value->image_offset, 10u);
    // bytes_used counts from the start of the image, so the ten bytes in front are not included.
    EXPECT_EQ(opened.value->sBlk.bytes_used, made.size());
    EXPECT_TRUE(opened.value->inode_table.empty());  // loaded by load_image_tables

    fallible<std::unique_ptr<depack::image>> refused = open_image(fs, 0, "fs", false);
    EXPECT_EQ(refused.value, nullptr);
    // Offset 0 holds only filler, but the file does contain an image, so the message gains a
    // second line naming its place. The junk file has none and gets the first line alone.
    EXPECT_EQ(refused.error.text(), "Can't find a SQUASHFS superblock on fs\n"
                                    "a squashfs image starts at offset 10 (0xa): use -o 10 or -o auto\n");
    EXPECT_EQ(open_image(junk, 0, "junk", false).error.text(), "Can't find a SQUASHFS superblock on junk\n");
    close(fs);
    close(junk);
}

}  // namespace
