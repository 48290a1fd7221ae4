// The images the -tar and -json end-to-end tests read: the every-kind
// sample in every version, both byte orders and the firmware variants,
// with a name that is not UTF-8, a file with holes and, in 4.0, extended
// attributes.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_e2e_every_kind.h"
#include "testimg.h"

namespace e2e {

struct output_kind {
    const char* name;
    const char* settings;  // description lines in front of the every-kind entries
};

inline const std::vector<output_kind>& output_kinds() {
    static const std::vector<output_kind> kinds = {
        {"v1_0_little", "version 1.0\n"},
        {"v1_0_big", "version 1.0\norder big\n"},
        {"v2_0_little", "version 2.0\n"},
        {"v2_0_big", "version 2.0\norder big\n"},
        {"v2_1_little", "version 2.1\n"},
        {"v2_1_big", "version 2.1\norder big\n"},
        {"v3_0_little", "version 3.0\n"},
        {"v3_0_big", "version 3.0\norder big\n"},
        {"v3_1_little", "version 3.1\n"},
        {"v3_1_big", "version 3.1\norder big\n"},
        {"v4_0_little", "version 4.0\n"},
        {"v4_0_big_xz", "version 4.0\norder big\ncompression xz\n"},
        // Firmware variants.
        {"v3_76_raw_lzma", "version 3.76\ncompression lzma-raw\n"},
        {"v2_76_big_raw_lzma", "version 2.76\norder big\ncompression lzma-raw\n"},
        {"v3_0_5byte_lzma", "version 3.0\ncompression lzma-5byte\noption no_end_marker\n"},
        {"v3_1_magic_shsq", "version 3.1\nmagic shsq\n"},
        {"v3_1_big_little_length_words", "version 3.1\norder big\nlength_words little\noption check_data\n"},
        {"v4_0_big_little_length_words", "version 4.0\norder big\ncompression gzip\nlength_words little\n"},
        {"v4_0_lzma_5byte", "version 4.0\ncompression lzma-5byte\nlzma_properties 0x6d\n"},
        {"v3_1_uncompressed", "version 3.1\noption uncompressed_data uncompressed_fragments uncompressed_inodes\n"},
    };
    return kinds;
}

inline std::string output_kind_label(const testing::TestParamInfo<output_kind>& info) { return info.param.name; }

// A name that is not valid UTF-8.
inline const std::string LATIN1_NAME = "caf\xe9";

// The sample of one kind: every entry type, a file with holes, a file in a
// directory named in Latin-1 and, in 4.0, extended attributes of every
// namespace.
inline testimg::image_spec output_sample(const output_kind& k) {
    bool v4 = std::string(k.settings).find("version 4.0") != std::string::npos;
    std::vector<kind_change> changes = {
        {"/zeros", "", {"file /holes fill=sparse size=40000 data=\"tail\" at=20000 mtime=1500000850",
                        "dir /" + LATIN1_NAME + " mtime=1500000860",
                        "file /" + LATIN1_NAME + "/na\xefve data=\"x\" mtime=1500000870",
                        "symlink /" + LATIN1_NAME + "/link target=na\xefve mtime=1500000880"}},
    };
    if (v4) {
        changes.push_back({"/etc", R"(xattr.trusted.level="secret")"});
        changes.push_back({"/etc/shadow", R"(xattr.user.comment="hello" xattr.security.selinux="etc_t")"});
        changes.push_back({"/dev/initctl", "extended=1 xattr.user.fifo=\"yes\""});
    }
    return testimg::parse_description(every_kind(k.settings, changes));
}

}  // namespace e2e
