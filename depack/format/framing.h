// How a compressed block of a zlib or LZMA image is framed, and the trials
// that tell the framings apart block by block.
//
// Images of versions 1 to 3, and 4.0 images that name gzip or lzma, hold
// zlib streams, "LZMA alone" streams (13-byte header), LZMA streams behind a
// 5-byte header (properties byte and dictionary size), or raw LZMA streams
// with no header at all (lc 3, lp 0, pb 2). Nothing in the superblock says
// which, and one image may mix them. Each framing has a byte test on the
// block's first 14 bytes; a block is decoded with the framings of its
// image's order whose test passes, first to last, until one decodes it. A
// trial never reads past the block's bytes nor writes more than its limit,
// so a damaged block costs at most four bounded decodes.
#pragma once

namespace depack {

enum class framing { zlib, lzma_alone, lzma_5byte, lzma_raw };

// The order in which an image's framings are tried. The first `own` are
// the image's own framings: a block that no framing decodes is reported as
// the first of them that was tried, so that a damaged block of a standard
// image keeps its compressor's message; when none of them was tried, as
// the last framing tried.
struct framing_order {
    framing kinds[4];
    int count;
    int own;
};

// Versions 1 to 3: zlib, LZMA alone, 5-byte header, raw; minor version 76
// (raw LZMA blocks) tries raw first. 4.0 gzip: zlib, then the three LZMA
// framings; 4.0 lzma: LZMA alone, 5-byte header, raw.
extern const framing_order legacy_framings, legacy_76_framings, gzip_framings, lzma_framings;

// The byte test of a framing on the `length` stored bytes at `in`.
bool framing_matches(framing kind, const unsigned char* in, int length);

// The first framing of `order` whose byte test passes, or `order.kinds[0]`
// when none does.
framing first_matching(const framing_order& order, const unsigned char* in, int length);

// Decodes the block with the framings of `order`, as described above, into
// `out` (room `room`, the block's limit). `expected` is the block's size
// when it is known (a file's data block), else 0: a raw stream that has no
// end marker is then kept to exactly that size, and one that gives fewer
// bytes is damaged. Returns the bytes produced, or -1 after one message
// naming the framing that failed ("zlib::uncompress failed, ...",
// "lzma::...", "lzma-5byte::...", "lzma-raw::..."). Called by several
// threads at once.
int inflate_framed(const framing_order& order, const unsigned char* in, int length, unsigned char* out,
                   int room, int expected);

}  // namespace depack
