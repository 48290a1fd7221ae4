// testimg: writes a test squashfs image.
//
//   testimg DESCRIPTION OUTPUT
//       Reads the text description (a file, or "-" for standard input) and
//       writes the image to OUTPUT. The description, one statement a line:
//
//         # settings
//         version 3.1            1.0 2.0 2.1 2.76 3.0 3.1 3.76 4.0
//         compression xz         gzip lzma lzma-raw lzma-5byte lzo xz lz4 zstd (4.0);
//                                gzip lzma lzma-raw lzma-5byte mixed (1.0 to 3.x)
//         data_compression lzma-5byte   (data and fragment blocks)
//         lzma_properties 0x5d   lzma_dictionary N   magic shsq
//         order big              little big     (also length_words)
//         block_size 4096        mkfs_time N   level N   run_entries N
//         metadata_block_size N  pad_to N
//         option check_data uncompressed_inodes uncompressed_data
//                uncompressed_fragments no_fragments always_use_fragments
//                no_sparse extended keep_order exportable duplicates_removed
//                compressor_options bcj uncompressed_xattrs no_end_marker
//         # entries; attributes mode= uid= gid= mtime= extended=1
//         dir /etc mode=0755
//         file /etc/motd data="hello\n" mtime=100      (or hex=68690a)
//         file /big fill=random size=1000000 seed=7   (zeros text mixed)
//         symlink /link target=etc/motd
//         hardlink /motd2 target=/etc/motd
//         dirlink /etc/up target=/                    (loops, shared directories)
//         blockdev /dev/sda major=8 minor=0           (or rdev=0x800)
//         chardev /dev/null major=1 minor=3
//         fifo /pipe xattr.user.note="text"          (4.0: user. trusted. security.)
//         socket /sock
//         # generators
//         nest /deep count=50000 name=d               (50,000 nested directories)
//         repeat 100000 file /big/f%d data="%d"       (%d numbers each copy)
//         # damage
//         file /x data="abc" inode.fragment=99 inode.uid=7 dirent.type=5 block.0=0x1000200
//         dir /d header.count=200
//         super inode_count=0xFFFFFFFF bytes_used=12
//         fragment 0 size=0x12345
//         metablock inode 0 0x2401     (length word of the first inode block)
//         file /y fill=text size=4096 overlong=100   (block 0 inflates 100 bytes too long)
//         patch 120 deadbeef
//         flip 200 0x10
//         truncate 1000
//
//       '#' starts a comment; "..." quotes with \n \t \r \0 \\ \" \xHH;
//       numbers as in C (0x hex, leading 0 octal). testimg.h has the details.
//
//   testimg gen OUTPUT [NAME=VALUE...]
//       Writes a synthetic benchmark image, streaming it to OUTPUT so that
//       images of gigabytes never sit in memory. Names and defaults:
//         version=3.1 order=little block_size=131072 files=0 file_size=0
//         small_files=0 small_size=0 dirs=1 fill=mixed seed=1 level=6
//         compression=gzip (4.0: gzip lzma lzma-raw lzma-5byte lzo xz lz4
//         zstd; 1.0 to 3.x: gzip lzma lzma-raw lzma-5byte mixed)
//       Sizes take a K, M or G suffix (powers of 1024). For example
//         testimg gen big.img files=64 file_size=16M fill=mixed
//         testimg gen small.img small_files=20000 small_size=3000 dirs=50
//
// Exit status 0 on success, 1 when the image cannot be made (the reason on
// standard error), 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "testimg.h"

namespace {

const char usage[] =
    "usage: testimg DESCRIPTION OUTPUT\n"
    "       testimg gen OUTPUT [NAME=VALUE...]\n";

uint64_t size_value(const std::string& text) {
    if (text.empty()) throw std::runtime_error("empty value");
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    std::string suffix = end;
    if (suffix == "K" || suffix == "k") v <<= 10;
    else if (suffix == "M" || suffix == "m") v <<= 20;
    else if (suffix == "G" || suffix == "g") v <<= 30;
    else if (!suffix.empty()) throw std::runtime_error("'" + text + "' is not a size");
    return v;
}

testimg::synthetic_spec read_generator(int argc, char** argv) {
    testimg::synthetic_spec s;
    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) throw std::runtime_error("'" + arg + "' is not NAME=VALUE");
        std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (name == "version") {
            size_t dot = value.find('.');
            if (dot == std::string::npos) throw std::runtime_error("version is MAJOR.MINOR");
            s.major = std::atoi(value.substr(0, dot).c_str());
            s.minor = std::atoi(value.substr(dot + 1).c_str());
        } else if (name == "order") {
            if (value != "little" && value != "big") throw std::runtime_error("order is little or big");
            s.order = value == "big" ? testimg::byte_order::big : testimg::byte_order::little;
        } else if (name == "fill") {
            if (value == "zeros") s.fill = testimg::fill_kind::zeros;
            else if (value == "random") s.fill = testimg::fill_kind::random;
            else if (value == "text") s.fill = testimg::fill_kind::text;
            else if (value == "mixed") s.fill = testimg::fill_kind::mixed;
            else throw std::runtime_error("unknown fill '" + value + "'");
        } else if (name == "block_size") s.block_size = static_cast<uint32_t>(size_value(value));
        else if (name == "files") s.files = static_cast<uint32_t>(size_value(value));
        else if (name == "file_size") s.file_size = size_value(value);
        else if (name == "small_files") s.small_files = static_cast<uint32_t>(size_value(value));
        else if (name == "small_size") s.small_size = size_value(value);
        else if (name == "dirs") s.dirs = static_cast<uint32_t>(size_value(value));
        else if (name == "seed") s.seed = size_value(value);
        else if (name == "level") s.level = static_cast<int>(size_value(value));
        else if (name == "compression") {
            std::optional<testimg::compressor> kind = testimg::compressor_named(value);
            if (!kind) throw std::runtime_error("unknown compression '" + value + "'");
            s.compression = *kind;
        }
        else throw std::runtime_error("unknown setting '" + name + "'");
    }
    return s;
}

std::string read_description(const std::string& name) {
    std::ostringstream text;
    if (name == "-") {
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + name);
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    bool generate = argc >= 3 && std::string(argv[1]) == "gen";
    if (!generate && argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        if (generate)
            testimg::write_image(testimg::synthetic_image(read_generator(argc, argv)), argv[2]);
        else
            testimg::write_image(testimg::parse_description(read_description(argv[1])), argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "testimg: %s\n", e.what());
        return 1;
    }
    return 0;
}
