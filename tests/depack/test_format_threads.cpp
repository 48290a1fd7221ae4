// The reading layer shared by many threads: once an image is loaded, 16
// threads read every inode, every listing and every data and fragment block
// of it at once, each into records of its own, and every thread reads
// exactly what one thread alone reads, for every version, byte order and
// compressor. Run under ThreadSanitizer too (label "threads"), which
// reports any state a read changes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_format_util.h"
#include "testimg.h"

using namespace fmt_test;
using testimg::compressor;

namespace {

// Makes one sample image for each kind that every_kind lists and compares a walk by one thread
// with the same walk by sixteen. read_everything turns the whole image into one string, so the
// comparison is plain equality. It reads the shared test_image() through a const reference, and
// read_super and then load_image_tables must have run before it. The first walk is also checked on
// its own, since equal strings could come from equal failures too.
struct image_kind {
    int major, minor;
    testimg::byte_order order;
    compressor comp;
};

std::string label(const testing::TestParamInfo<image_kind>& info) {
    // Indexed by the value of compressor, so the order has to follow that enumeration; slot 0 is
    // empty. Version 3.1 in little-endian order becomes "v31_gzip_little", as test names must be
    // unique and hold only letters, digits and underscores.
    static const char* const names[] = {"", "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};
    const image_kind& k = info.param;
    return "v" + std::to_string(k.major) + std::to_string(k.minor) + "_" + names[static_cast<int>(k.comp)] +
           (k.order == testimg::byte_order::big ? "_big" : "_little");
}

std::vector<image_kind> every_kind() {
    std::vector<image_kind> kinds;
    // Versions 1 to 3 are made with gzip only, and version 4 with each compressor the build has.
    // With all the libraries present, each byte order gives 5 + 6 = 11 kinds.
    std::vector<compressor> v4 = {compressor::gzip};
#ifdef TESTIMG_HAVE_LZMA
    v4.push_back(compressor::lzma);
    v4.push_back(compressor::xz);
#endif
#ifdef TESTIMG_HAVE_LZO
    v4.push_back(compressor::lzo);
#endif
#ifdef TESTIMG_HAVE_LZ4
    v4.push_back(compressor::lz4);
#endif
#ifdef TESTIMG_HAVE_ZSTD
    v4.push_back(compressor::zstd);
#endif
    for (auto order : {testimg::byte_order::little, testimg::byte_order::big}) {
        for (auto [major, minor] : {std::pair{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}})
            kinds.push_back({major, minor, order, compressor::gzip});
        for (compressor c : v4) kinds.push_back({4, 0, order, c});
    }
    return kinds;
}

// Files of one and several blocks, compressible and not, with holes and
// with tails in fragments, in nested directories, and the other kinds.
testimg::image_spec sample(const image_kind& k) {
    using namespace testimg;
    image_spec spec;
    spec.major = k.major;
    spec.minor = k.minor;
    spec.order = k.order;
    spec.opts.block_size = 4096;
    spec.opts.compression = k.comp;
    std::string noise;
    uint32_t seed = 12345;
    for (int i = 0; i < 9000; i++) {
        // The fixed seed gives the same bytes in each run. Unsigned overflow wraps by definition,
        // and the bits from 16 up are used because the lowest bits of such a generator repeat
        // quickly.
        seed = seed * 1103515245 + 12345;
        noise.push_back(static_cast<char>(seed >> 16));
    }
    for (int d = 0; d < 4; d++) {
        std::string dir = "/d" + std::to_string(d);
        spec.entries.push_back(make_dir(dir, 0755));
        for (int f = 0; f < 12; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            std::string text;
            // In /d0 the product n * d is 0, so the lines are the same 7 bytes: f0 has 280 bytes,
            // less than a block, and f11 has 23380, five blocks and 2900 bytes more.
            for (int n = 0; n < 40 + 300 * f; n++) text += "line " + std::to_string(n * d) + "\n";
            spec.entries.push_back(make_file(name, text, 0644, d, f));
        }
        // The lengths are 2000, 4000, 6000 and 8000 bytes, two below the block size and two above
        // it, in data that hardly compresses.
        spec.entries.push_back(make_file(dir + "/noise", noise.substr(0, 2000u * static_cast<unsigned>(d + 1))));
        spec.entries.push_back(make_file(dir + "/sub/holes", std::string(3 * 4096, '\0') + "end"));
        spec.entries.push_back(make_symlink(dir + "/sub/link", "../f1"));
        spec.entries.push_back(make_device(dir + "/sub/tty", false, 4, 64 + d));
        spec.entries.push_back(make_fifo(dir + "/sub/fifo"));
    }
    return spec;
}

// Everything read from the image, as text: each inode's fields, each
// listing's entries and a checksum of each data block and fragment tail,
// in walk order. Every record and buffer is this call's own.
std::string read_everything() {
    const image& img = test_image();
    std::string out;
    // Opening a directory fills one record and reading an entry the other, so entries can be read
    // while a listing is open.
    auto dir_inode = std::make_unique<inode_record>();
    auto inode = std::make_unique<inode_record>();
    std::vector<unsigned char> stored(img.sBlk.block_size), block(img.sBlk.block_size);
    // The block at image position `position` with size word `word`, inflated.
    auto data = [&](uint64_t position, uint32_t word, int expected) -> int {
        int length = static_cast<int>(data_block_length(word));
        if (!read_bytes(img, position, length, stored.data())) return -1;
        if (!data_block_compressed(word)) {
            std::copy(stored.begin(), stored.begin() + length, block.begin());
            return length;
        }
        return inflate_block(img, stored.data(), length, block.data(), static_cast<int>(block.size()), expected);
    };
    auto sum = [&](int offset, int length) {
        // The checksum covers what data() last left in block, so sum has to follow it. A negative
        // length, from a failed read, gives 0.
        return length < 0 ? 0ul : crc32(0, block.data() + offset, static_cast<unsigned>(length));
    };

    struct place {
        uint32_t block, offset;
        std::string path;
    };
    std::vector<place> dirs = {{static_cast<uint32_t>(img.sBlk.root_inode >> 16),
                                static_cast<uint32_t>(img.sBlk.root_inode & 0xFFFF), ""}};
    while (!dirs.empty()) {
        // This is a copy because pop_back destroys the element. Subdirectories are pushed at the
        // end, so the newest is walked next, once the current listing is finished.
        place here = dirs.back();
        dirs.pop_back();
        dir_listing_ptr dir = img.s_ops.squashfs_opendir(img, here.block, here.offset, *dir_inode);
        if (dir == nullptr) return out + "unreadable " + here.path;
        out += "dir " + here.path + " " + std::to_string(dir->mode) + " " + std::to_string(dir->mtime) + "\n";
        const char* name;
        uint32_t b, o, t;
        while (squashfs_readdir(dir.get(), &name, &b, &o, &t)) {
            std::string path = here.path + "/" + name;
            inode_record* i = img.s_ops.read_inode(img, b, o, *inode);
            if (i == nullptr) {
                out += "unreadable " + path + "\n";
                continue;
            }
            out += path + " " + std::to_string(i->type) + " " + std::to_string(i->mode) + " " +
                   std::to_string(i->uid) + " " + std::to_string(i->gid) + " " + std::to_string(i->time) + " " +
                   std::to_string(i->data) + "\n";
            // The type from the directory entry decides whether to descend; the inode's own type
            // tells the rest apart, and a regular file may have either of two values there.
            if (t == SQUASHFS_DIR_TYPE) {
                dirs.push_back({b, o, path});
            } else if (i->type == SQUASHFS_SYMLINK_TYPE) {
                out += std::string("-> ") + i->symlink + "\n";
            } else if (i->type == SQUASHFS_FILE_TYPE || i->type == SQUASHFS_LREG_TYPE) {
                std::vector<uint32_t> words(static_cast<size_t>(i->blocks));
                if (i->blocks > 0 && !img.s_ops.read_block_list(img, words.data(), i->block_list, i->blocks)) {
                    out += "bad block list\n";
                    continue;
                }
                uint64_t position = static_cast<uint64_t>(i->start);
                for (size_t k = 0; k < words.size(); k++) {
                    // Only the last block of a file without a fragment may be short: 6000 bytes
                    // kept that way are blocks of 4096 and 1904. A remainder of 0 means that the
                    // last block is full.
                    bool last = k + 1 == words.size() && i->fragment_bytes == 0;
                    int expected = last && i->data % img.sBlk.block_size != 0
                                       ? static_cast<int>(i->data % img.sBlk.block_size)
                                       : static_cast<int>(img.sBlk.block_size);
                    if (words[k] == 0)
                        out += "hole\n";
                    else
                        out += std::to_string(sum(0, data(position, words[k], expected))) + "\n";
                    position += data_block_length(words[k]);
                }
                if (i->fragment_bytes > 0) {
                    uint64_t start;
                    int size;
                    // The pointer is tested first because version 1 leaves it null.
                    if (img.s_ops.read_fragment == nullptr ||
                        !img.s_ops.read_fragment(img, i->fragment, &start, &size)) {
                        out += "bad fragment\n";
                        continue;
                    }
                    int got = data(start, static_cast<uint32_t>(size), 0);
                    // The inode does not tell how long the fragment block is, so data() was given
                    // 0 and the result must reach the end of this file's tail. A failed read
                    // returns -1 and does not pass either.
                    bool whole = got >= i->offset + i->fragment_bytes;
                    out += "tail " + std::to_string(whole ? sum(i->offset, i->fragment_bytes) : 0) + "\n";
                }
            }
        }
        dir.reset();
    }
    return out;
}

class SharedImage : public testing::TestWithParam<image_kind> {};

TEST_P(SharedImage, SixteenThreadsReadWhatOneReads) {
    std::string image = testimg::make_image(sample(GetParam()));
    reset_format();
    image_file file(bytes(image.begin(), image.end()));
    testing::internal::CaptureStderr();
    ASSERT_FALSE(read_super(test_image(), "img").failed());  // a big-endian image is announced
    testing::internal::GetCapturedStderr();
    // The first capture swallowed the byte order notice. This second one runs from loading the
    // tables to the last reader, and the test expects it to stay empty.
    testing::internal::CaptureStderr();
    ASSERT_FALSE(load_image_tables(test_image()).failed());

    std::string alone = read_everything();
    // A walk that failed the same way in each thread would still compare equal, so the words that
    // mark a failure are looked for here.
    EXPECT_EQ(alone.find("unreadable"), std::string::npos) << alone;
    EXPECT_EQ(alone.find("bad "), std::string::npos) << alone;
    // Version 1 has neither holes nor fragments.
    if (GetParam().major > 1) {
        EXPECT_NE(alone.find("hole\n"), std::string::npos);
        EXPECT_NE(alone.find("tail "), std::string::npos);
    }

    constexpr size_t THREADS = 16;
    // The vector has its full size before the threads start and each writes only its own element,
    // so no lock is needed. k is captured by value because the loop goes on changing it.
    std::vector<std::string> seen(THREADS);
    std::vector<std::thread> readers;
    for (size_t k = 0; k < THREADS; k++) readers.emplace_back([&seen, k] { seen[k] = read_everything(); });
    for (std::thread& t : readers) t.join();
    // The capture takes the stderr of the whole process, so it ends only after the joins, when no
    // reader can still write.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (size_t k = 0; k < THREADS; k++) EXPECT_EQ(seen[k], alone) << "thread " << k;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SharedImage, testing::ValuesIn(every_kind()), label);

}  // namespace
