// What sets an image apart from the standard layout of its version, told
// from the image itself: the form of its magic number, the byte order of
// its metadata length words, and the framing of its compressed blocks
// (format/framing.h). Each is decided on its own, so they combine freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "depack/format/framing.h"
#include "depack/format/super.h"

namespace depack {

struct image;

// One of the four-byte forms an image may begin with, and the byte order
// it stands for. As with the standard magic, each number's big-endian form
// is the reverse of its little-endian one, and no form is the reverse of
// another number's, so the form alone decides the order.
struct magic_form {
    char text[5];
    int big_endian;
    bool standard;  // "hsqs" or "sqsh"
};

constexpr int MAGIC_FORMS = 8;
extern const magic_form magic_forms[MAGIC_FORMS];

// The form the four bytes at `bytes` make, or null.
const magic_form* find_magic_form(const unsigned char* bytes);

// Reads up to `size` bytes at image position `position`; returns the bytes
// read (fewer where the image ends) or -1.
using image_reader = std::function<int(uint64_t position, int size, void* buffer)>;

// True when the metadata blocks from `start`, their length words read in
// byte order `big_endian`, follow each other exactly up to `end`: each
// stored length 1 to 8192, each block `header` + its stored length long.
bool length_walk_lands(const image_reader& read, uint64_t start, uint64_t end, int big_endian, int header);

// Whether the length words of the image with superblock `s` (the
// version-3 shape) and byte order `big_endian` are in the other order:
// when the inode table's blocks do not follow each other read in the
// image's order but do in the other. When they follow in both (words that
// read alike either way), the metadata blocks from the directory table to
// the first table index after it decide the same way. A damaged image,
// whose blocks follow in neither, keeps its own order.
int length_words_in_other_order(const image_reader& read, const superblock& s, int big_endian);

// What -stat and -scan say of an image's variants.
struct image_variants {
    const magic_form* magic = nullptr;  // null or standard: nothing to say
    int big_endian = 0;
    int length_words_swapped = 0;
    bool framing_seen = false;  // a compressed metadata block was found
    framing kind = framing::zlib;
    unsigned properties = 0;    // 5-byte header: the properties byte
    bool raw_announced = false; // minor version 76
    bool lzma_image = false;    // a 4.0 image that names lzma
    int major = 0;
};

// Reads what the image's first compressed inode table block shows, with
// the framings of `order` (null: no trials) and the length words in the
// order found.
image_variants probe_variants(const image_reader& read, const superblock& s, int big_endian,
                              const magic_form* magic, int swapped, const framing_order* order);

// The -stat lines, one a variant, each ending in a newline ("Blocks are raw
// LZMA streams (lc 3, lp 0, pb 2)", "Metadata length words are
// little-endian", ...); empty for a standard image.
std::string variant_lines(const image_variants& v);

// The same for a -scan line: ", magic shsq, raw LZMA blocks", or empty.
std::string variant_notes(const image_variants& v);

// The image's variants, as read_super found them, read through read_at.
image_variants current_variants(const image& img);

}  // namespace depack
