// The inflate functions behind the decompressor interface, one file each;
// the ones this build lacks are null.
#pragma once

namespace depack {

int inflate_gzip(const unsigned char* in, int length, unsigned char* out, int room);
int inflate_legacy(const unsigned char* in, int length, unsigned char* out, int room);

// Why an LZMA stream could not be decoded.
enum class lzma_fault { damaged, no_room, no_memory, properties };

#ifdef DEPACK_HAVE_LZMA
// The LZMA framings, without a message: the bytes produced, or -1 with
// *fault set. decode_lzma_alone takes an LZMA alone stream (13-byte
// header); decode_lzma_raw a raw stream of the given properties byte
// (lc + 9 lp + 45 pb), kept to `expected` bytes when that is above 0 (see
// inflate_framed). Both decode with a dictionary of the block's limit.
int decode_lzma_alone(const unsigned char* in, int length, unsigned char* out, int room, lzma_fault* fault);
int decode_lzma_raw(const unsigned char* in, int length, unsigned char* out, int room, int expected,
                    unsigned properties, lzma_fault* fault);
// "<name>::uncompress failed, <reason>\n" for a fault.
void report_lzma_fault(const char* name, lzma_fault fault);
int inflate_lzma(const unsigned char* in, int length, unsigned char* out, int room);
int inflate_xz(const unsigned char* in, int length, unsigned char* out, int room);
#define INFLATE_LZMA inflate_lzma
#define INFLATE_XZ inflate_xz
#else
#define INFLATE_LZMA nullptr
#define INFLATE_XZ nullptr
#endif

#ifdef DEPACK_HAVE_LZO
int inflate_lzo(const unsigned char* in, int length, unsigned char* out, int room);
#define INFLATE_LZO inflate_lzo
#else
#define INFLATE_LZO nullptr
#endif

#ifdef DEPACK_HAVE_LZ4
int inflate_lz4(const unsigned char* in, int length, unsigned char* out, int room);
#define INFLATE_LZ4 inflate_lz4
#else
#define INFLATE_LZ4 nullptr
#endif

#ifdef DEPACK_HAVE_ZSTD
int inflate_zstd(const unsigned char* in, int length, unsigned char* out, int room);
#define INFLATE_ZSTD inflate_zstd
#else
#define INFLATE_ZSTD nullptr
#endif

}  // namespace depack
