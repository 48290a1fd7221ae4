// The variants firmware images take: LZMA blocks framed headerless or
// behind a 5-byte header, with or without an end marker; data compressed
// otherwise than metadata; minor version 76; length words in the other byte
// order; other magics; and images with no entry at all.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "content.h"
#include "image_check.h"
#include "bytes_text.h"
#include "testimg.h"

#ifdef TESTIMG_HAVE_LZMA
#include <lzma.h>
#endif

using namespace testimg;

namespace {

uint64_t number(const std::string& s, uint64_t offset, unsigned bytes, byte_order order) {
    return image_check::integer(s, offset, bytes, order);
}

// Block 0 of a file, as stored.
std::string first_block(const std::string& img, const image_spec& spec, const layout& lay, const char* path) {
    const entry_layout* f = lay.find(path);
    EXPECT_TRUE(f && !f->block_words.empty()) << path;
    if (!f || f->block_words.empty()) return "";
    uint32_t w = f->block_words[0];
    bool stored = spec.major == 1 ? w & 0x8000 : w & 0x1000000;
    EXPECT_FALSE(stored) << path << ": block 0 is stored uncompressed";
    return img.substr(f->data_start, spec.major == 1 ? w & 0x7FFF : w & 0xFFFFFF);
}

// Metadata block `n` of a table, its length word read in `order`.
std::string metadata_block(const std::string& img, const std::vector<uint64_t>& blocks, size_t n, byte_order order) {
    uint64_t word = number(img, blocks.at(n), 2, order);
    EXPECT_FALSE(word & 0x8000) << "metadata block stored uncompressed";
    return img.substr(blocks.at(n) + 2, word & 0x7FFF);
}

#ifdef TESTIMG_HAVE_LZMA
struct lzma1_result {
    lzma_ret status = LZMA_PROG_ERROR;  // LZMA_STREAM_END: the end marker (or the exact size) was reached
    bool consumed = false;              // every input byte was taken
    std::string out;
};

// Decodes a raw LZMA1 stream with liblzma's raw decoder until its input
// runs out. With `exact_size` the decoder is told the size and refuses an
// end marker: it must stop there with the range coder finished.
lzma1_result lzma1_decode(const std::string& in, uint8_t properties, uint32_t dictionary,
                          std::optional<uint64_t> exact_size = std::nullopt) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = std::max<uint32_t>(dictionary, 4096);
    opt.lc = properties % 9;
    opt.lp = properties / 9 % 5;
    opt.pb = properties / 45;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (exact_size) {
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opt.ext_flags = 0;
        lzma_set_ext_size(opt, *exact_size);
    }
    lzma1_result r;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return r;
    r.out.assign(2u << 20, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(r.out.data());
    s.avail_out = r.out.size();
    r.status = lzma_code(&s, LZMA_RUN);
    r.out.resize(r.out.size() - s.avail_out);
    r.consumed = s.avail_in == 0;
    lzma_end(&s);
    return r;
}
#endif

// The contents of a compressed block of framing `kind`, when it is one
// whole stream of that framing, else nullopt. LZMA streams end with the
// end marker, or with `no_marker_size` given, stop without one after
// exactly that many bytes.
std::optional<std::string> unframe(const std::string& block, compressor kind,
                                   std::optional<uint64_t> no_marker_size = std::nullopt) {
    if (kind == compressor::gzip) {
        std::string out(1 << 20, '\0');
        uLongf n = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(block.data()),
                       block.size()) != Z_OK)
            return std::nullopt;
        out.resize(n);
        return out;
    }
#ifdef TESTIMG_HAVE_LZMA
    uint8_t properties = 0x5d;
    uint32_t dictionary = 1 << 20;
    std::string stream = block;
    if (kind == compressor::lzma_5byte) {
        if (block.size() < 6) return std::nullopt;
        properties = static_cast<uint8_t>(block[0]);
        dictionary = static_cast<uint32_t>(number(block, 1, 4, byte_order::little));
        stream = block.substr(5);
    }
    lzma1_result r = lzma1_decode(stream, properties, dictionary, no_marker_size);
    if (r.status != LZMA_STREAM_END || !r.consumed) return std::nullopt;
    return r.out;
#else
    return std::nullopt;
#endif
}

}  // namespace

// Each framing's first bytes, and its block decoded back with the raw
// decoder: with the end marker the decoder stops at it; without, it runs
// out of input (where a few spurious bytes may follow, the size being
// unknown to it) and, told the size, ends exactly there.
TEST(LzmaFramings, FirstBytesAndTheStreamBehind) {
#ifndef TESTIMG_HAVE_LZMA
    GTEST_SKIP() << "built without liblzma";
#else
    struct framing_case {
        const char* name;
        int major, minor;
        byte_order order;
        compressor kind;
        bool end_marker;
        uint8_t properties;
        std::optional<uint32_t> dictionary;
        const char* head;  // the block's first bytes
    };
    // A 10000-byte block: the encoder's dictionary is 16384.
    const framing_case cases[] = {
        {"raw", 3, 1, byte_order::little, compressor::lzma_raw, true, 0x5d, {}, "00"},
        {"raw without end marker", 1, 0, byte_order::big, compressor::lzma_raw, false, 0x5d, {}, "00"},
        {"raw ignores the properties", 4, 0, byte_order::little, compressor::lzma_raw, true, 0x40, {}, "00"},
        {"5-byte", 2, 0, byte_order::big, compressor::lzma_5byte, true, 0x5d, {}, "5d 00 40 00 00 00"},
        // lc 1, lp 2, pb 1, a header dictionary larger than the encoder's.
        {"5-byte other properties", 3, 0, byte_order::little, compressor::lzma_5byte, false, 0x40, 0x800000u,
         "40 00 00 80 00 00"},
        // The encoder keeps to a smaller stated dictionary, so that one decodes the block.
        {"5-byte small dictionary", 4, 0, byte_order::big, compressor::lzma_5byte, false, 0x5d, 4096u,
         "5d 00 10 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_spec s;
        s.major = c.major;
        s.minor = c.minor;
        s.order = c.order;
        s.opts.block_size = 16384;
        s.opts.fragments = false;
        s.opts.compression = c.kind;
        s.opts.end_marker = c.end_marker;
        s.opts.lzma_properties = c.properties;
        s.opts.lzma_dictionary = c.dictionary;
        s.entries = {make_generated_file("/f", fill_kind::text, 10000, 4)};
        const std::string input = file_bytes(s.entries[0].data);
        layout lay;
        std::string img = make_image(s, &lay);
        std::string block = first_block(img, s, lay, "/f");
        std::string head = c.head;
        ASSERT_EQ(hex(block.substr(0, (head.size() + 1) / 3)), head);

        bool five = c.kind == compressor::lzma_5byte;
        std::string stream = five ? block.substr(5) : block;
        uint8_t properties = five ? c.properties : 0x5d;
        uint32_t dictionary = five ? c.dictionary.value_or(16384) : 16384;
        lzma1_result r = lzma1_decode(stream, properties, dictionary);
        EXPECT_TRUE(r.consumed);
        if (c.end_marker) {
            EXPECT_EQ(r.status, LZMA_STREAM_END);
            EXPECT_TRUE(r.out == input);
        } else {
            EXPECT_EQ(r.status, LZMA_OK) << "stopped as at an end marker";
            EXPECT_TRUE(r.out.size() >= input.size() && r.out.compare(0, input.size(), input) == 0)
                << "decoded " << r.out.size() << " bytes, not the input";
            lzma1_result exact = lzma1_decode(stream, properties, dictionary, input.size());
            EXPECT_EQ(exact.status, LZMA_STREAM_END);
            EXPECT_TRUE(exact.consumed && exact.out == input);
        }
    }
#endif
}

// Metadata with `compression`, data and fragment blocks with
// data_compression; a 4.0 superblock names `compression`. The metadata
// cases here keep the end marker (no_end_marker applies to them too).
TEST(DataCompression, MetadataAndDataEachTheirOwn) {
#ifndef TESTIMG_HAVE_LZMA
    GTEST_SKIP() << "built without liblzma";
#else
    struct split_case {
        const char* name;
        int major;
        byte_order order;
        compressor metadata;
        std::optional<compressor> data;
        bool end_marker;
        const char* data_head;
        int id;  // 4.0: the superblock's compression id
    };
    const split_case cases[] = {
        {"2.0 zlib metadata, 5-byte data without end marker", 2, byte_order::big, compressor::gzip,
         compressor::lzma_5byte, false, "5d 00 80 00 00 00", 0},
        {"3.1 5-byte metadata, zlib data", 3, byte_order::little, compressor::lzma_5byte, compressor::gzip, true,
         "78", 0},
        {"4.0 zlib metadata, raw data", 4, byte_order::big, compressor::gzip, compressor::lzma_raw, true, "00", 1},
        {"4.0 raw everywhere by default", 4, byte_order::little, compressor::lzma_raw, std::nullopt, true, "00", 2},
        {"4.0 5-byte metadata, zlib data", 4, byte_order::big, compressor::lzma_5byte, compressor::gzip, true, "78",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image_spec s;
        s.major = c.major;
        s.minor = c.major == 3 ? 1 : 0;
        s.order = c.order;
        s.opts.block_size = 32768;
        s.opts.compression = c.metadata;
        s.opts.data_compression = c.data;
        s.opts.end_marker = c.end_marker;
        // A file of a whole block and a short one; 40 small files in a
        // fragment, their inodes enough for the inode table to compress.
        s.entries = {make_generated_file("/big", fill_kind::text, 32768 + 3000, 8)};
        for (int i = 0; i < 40; i++) s.entries.push_back(make_file("/d/f" + std::to_string(i), "x"));
        const std::string input = file_bytes(s.entries[0].data);
        layout lay;
        std::string img = make_image(s, &lay);
        const compressor data = c.data.value_or(c.metadata);
        // A data stream without an end marker is decoded to the size it holds.
        const bool marker = c.end_marker || data == compressor::gzip;
        auto sized = [marker](uint64_t n) { return marker ? std::nullopt : std::optional<uint64_t>(n); };

        std::string block = first_block(img, s, lay, "/big");
        std::string head = c.data_head;
        EXPECT_EQ(hex(block.substr(0, (head.size() + 1) / 3)), head);
        EXPECT_TRUE(unframe(block, data, sized(32768)) == input.substr(0, 32768));
        ASSERT_EQ(lay.fragment_entries.size(), 1u);
        auto [frag_at, frag_word] = lay.fragment_entries[0];
        ASSERT_FALSE(frag_word & 0x1000000) << "fragment block stored uncompressed";
        std::string fragment = img.substr(frag_at, frag_word & 0xFFFFFF);
        EXPECT_TRUE(unframe(fragment, data, sized(40)) == std::string(40, 'x'));

        // The first inode block is a whole stream of the metadata compressor.
        EXPECT_TRUE(unframe(metadata_block(img, lay.inode_blocks, 0, c.order), c.metadata))
            << "inode block 0 is no stream of the metadata compressor";
        if (c.major == 4) {
            EXPECT_EQ(number(img, 20, 2, c.order), uint64_t(c.id));
        }
    }
#endif
}

// Every metadata length word in the length_words order, all else in the
// image's: the options block's contents, table indexes, the superblock.
TEST(LengthWords, InTheirOwnOrderWhereverTheyStand) {
    image_spec s;
    s.major = 4;
    s.minor = 0;
    s.order = byte_order::big;
    s.opts.length_words = byte_order::little;
    s.opts.uncompressed_inodes = true;
    s.opts.compressor_options = true;
    layout lay;
    std::string img = make_image(s, &lay);
    EXPECT_EQ(at(img, 0, 4), "73 71 73 68");
    EXPECT_EQ(at(img, 96, 10), "08 80 00 00 00 09 00 0f 00 01");  // gzip options: level 9, window 15, strategy 1
    ASSERT_EQ(lay.inode_table_start, 106u);
    EXPECT_EQ(at(img, 106, 2), "20 80");  // the root's 32 bytes, stored
    uint64_t id_block = number(img, lay.id_table_start, 8, byte_order::big);
    EXPECT_EQ(id_block + 6, lay.id_table_start);
    EXPECT_EQ(at(img, id_block, 6), "04 80 00 00 00 00");
    s.dmg.metablocks = {{table_kind::inode, 0, 0x1234}};
    EXPECT_EQ(at(make_image(s), 106, 2), "34 12");

    // Compressed tables of many blocks: each word, read in its order, leads
    // to the next block and the last to the next table.
    const std::tuple<int, int, byte_order, byte_order> cases[] = {
        {4, 0, byte_order::big, byte_order::little},
        {3, 1, byte_order::little, byte_order::big},
        {2, 0, byte_order::big, byte_order::little},
        {1, 0, byte_order::little, byte_order::big},
    };
    for (const auto& [major, minor, order, words] : cases) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        image_spec m;
        m.major = major;
        m.minor = minor;
        m.order = order;
        m.opts.length_words = words;
        const byte_order length_order = words;
        m.opts.metadata_block_size = 97;
        for (int i = 0; i < 700; i++) m.entries.push_back(make_file("/d/f" + std::to_string(i), std::string(i % 7, 'x')));
        img = make_image(m, &lay);
        auto walk = [&](const std::vector<uint64_t>& blocks, uint64_t end, const char* table) {
            ASSERT_FALSE(blocks.empty()) << table;
            for (size_t k = 0; k < blocks.size(); k++) {
                uint64_t next = k + 1 < blocks.size() ? blocks[k + 1] : end;
                EXPECT_EQ(blocks[k] + 2 + (number(img, blocks[k], 2, length_order) & 0x7FFF), next) << table << " block " << k;
            }
        };
        EXPECT_GT(lay.inode_blocks.size(), 1u);
        EXPECT_GT(lay.directory_blocks.size(), 1u);
        walk(lay.inode_blocks, lay.directory_table_start, "inode");
        uint64_t after_dirs = major == 1 ? lay.uid_start : lay.fragment_blocks.at(0);
        walk(lay.directory_blocks, after_dirs, "directory");
        if (major > 1) walk(lay.fragment_blocks, lay.fragment_table_start, "fragment");
    }
}

// The magic setting replaces bytes 0 to 3 as they are and nothing else;
// damage to the field still wins.
TEST(Magic, FourBytesInPlaceOfTheStandardOnes) {
    const std::tuple<int, byte_order, const char*> cases[] = {
        {3, byte_order::little, "shsq"}, {3, byte_order::big, "qshs"}, {4, byte_order::little, "zlqs"},
        {2, byte_order::big, "sqlz"},    {1, byte_order::little, "hsqt"}, {4, byte_order::big, "tqsh"},
    };
    for (auto [major, order, magic] : cases) {
        SCOPED_TRACE(magic);
        image_spec s;
        s.major = major;
        s.minor = major == 3 ? 1 : 0;
        s.order = order;
        s.entries = {make_file("/f", "contents")};
        std::string standard = make_image(s);
        s.opts.magic = magic;
        std::string img = make_image(s);
        EXPECT_EQ(img.substr(0, 4), magic);
        EXPECT_TRUE(img.substr(4) == standard.substr(4));
        s.dmg.superblock = {{"magic", 0x01020304}};
        EXPECT_EQ(at(make_image(s), 0, 4), order == byte_order::big ? "01 02 03 04" : "04 03 02 01");
    }
}

// 2.76 and 3.76 are 2.1 and 3.1 images in every byte but the minor field:
// the same default block size, and a listing long enough for index points.
TEST(Minor76, TheImageOfMinor1WithMinor76) {
    for (int major : {2, 3}) {
        for (byte_order order : {byte_order::little, byte_order::big}) {
            bool big = order == byte_order::big;
            SCOPED_TRACE(std::to_string(major) + (big ? ".x big" : ".x little"));
            image_spec s;
            s.major = major;
            s.minor = 1;
            s.order = order;
            s.entries = {make_generated_file("/f", fill_kind::text, 100000, 2), make_dir("/big")};
            for (int i = 0; i < 400; i++) s.entries.push_back(make_fifo("/big/" + std::string(30, 'n') + std::to_string(i)));
            std::string minor1 = make_image(s);
            s.minor = 76;
            layout lay;
            std::string img = make_image(s, &lay);
            std::string m = std::to_string(major);
            EXPECT_EQ(at(img, 28, 4), big ? "00 0" + m + " 00 4c" : "0" + m + " 00 4c 00");
            ASSERT_NE(lay.find("/big"), nullptr);
            EXPECT_GT(lay.find("/big")->index_count, 0u);
            ASSERT_EQ(img.size(), minor1.size());
            img.replace(30, 2, minor1.substr(30, 2));
            EXPECT_TRUE(img == minor1);
        }
    }
}

namespace {

// A 4.0 image of the root alone, field by field.
void expect_empty_4(const std::string& img, byte_order o) {
    auto u = [&](uint64_t offset, unsigned n) { return number(img, offset, n, o); };
    EXPECT_EQ(u(4, 4), 1u);            // inode_count
    EXPECT_EQ(u(32, 8), 0u);           // root_inode
    EXPECT_EQ(u(40, 8), img.size());   // bytes_used
    EXPECT_EQ(u(56, 8), ~uint64_t(0));  // no xattrs
    uint64_t inodes = u(64, 8), word = u(inodes, 2);
    EXPECT_EQ(inodes + 2 + (word & 0x7FFF), u(72, 8)) << "one inode block, then the directory table";
    std::optional<std::string> root = img.substr(inodes + 2, word & 0x7FFF);
    if (!(word & 0x8000)) root = unframe(*root, compressor::gzip);
    ASSERT_TRUE(root && root->size() == 32u);
    // Type 1, mode 040755, number 1, start_block 0, nlink 2, listing size 3
    // at offset 0, parent 2.
    EXPECT_EQ(hex(root->substr(0, 4)), o == byte_order::big ? "00 01 41 ed" : "01 00 ed 41");
    for (auto [offset, bytes, value] : {std::tuple{12, 4, 1}, {16, 4, 0}, {20, 4, 2}, {24, 2, 3}, {26, 2, 0}, {28, 4, 2}})
        EXPECT_EQ(number(*root, offset, bytes, o), uint64_t(value)) << "root inode byte " << offset;
    // The id table: one block holding uid 0, its index last in the image.
    uint64_t index = u(48, 8), block = u(index, 8);
    EXPECT_EQ(index + 8, img.size());
    word = u(block, 2);
    EXPECT_EQ(block + 2 + (word & 0x7FFF), index);
    std::optional<std::string> ids = img.substr(block + 2, word & 0x7FFF);
    if (!(word & 0x8000)) ids = unframe(*ids, compressor::gzip);
    EXPECT_TRUE(ids == std::string(4, '\0'));
}

}  // namespace

TEST(EmptyImage, EveryVersionAndOrderHoldsTheRootAlone) {
    const std::pair<int, int> versions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 76}, {3, 0}, {3, 1}, {3, 76}, {4, 0}};
    const std::pair<const char*, void (*)(options&)> option_sets[] = {
        {"defaults", [](options&) {}},
        {"uncompressed, exportable", [](options& o) { o.uncompressed_inodes = true; o.exportable = true; }},
        {"no fragments", [](options& o) { o.fragments = false; }},
    };
    for (auto [major, minor] : versions) {
        for (byte_order order : {byte_order::little, byte_order::big}) {
            for (auto [name, apply] : option_sets) {
                SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor) +
                             (order == byte_order::big ? " big, " : " little, ") + name);
                image_spec s;
                s.major = major;
                s.minor = minor;
                s.order = order;
                apply(s.opts);
                layout lay;
                std::string img;
                ASSERT_NO_THROW(img = make_image(s, &lay));
                EXPECT_EQ(lay.inode_count, 1u);
                EXPECT_EQ(lay.root_inode, 0u);
                EXPECT_EQ(lay.inode_blocks.size(), 1u);
                EXPECT_TRUE(lay.directory_blocks.empty());
                EXPECT_EQ(lay.fragment_count, 0u);
                if (major == 4) {
                    expect_empty_4(img, order);
                    continue;
                }
                try {
                    image_check::found_image f = image_check::read_image(img);
                    EXPECT_EQ(f.entries.size(), 1u);
                    EXPECT_EQ(f.entries.at("").type, 1u);
                    EXPECT_EQ(f.minor, minor);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        }
    }
}
