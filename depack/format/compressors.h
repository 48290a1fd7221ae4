// The inflate functions behind the decompressor interface, one file each;
// the ones this build lacks are null.
#pragma once

namespace depack {

// Gives each compression format an inflate function of one common signature, and each optional
// format a macro that is either that function's name or nullptr. Code that uses the INFLATE_
// macros needs no conditionals of its own, but has to test for null before calling. The gzip and
// legacy functions are declared unconditionally and so have no macro.
int inflate_gzip(const unsigned char* in, int length, unsigned char* out, int room);
int inflate_legacy(const unsigned char* in, int length, unsigned char* out, int room);

#ifdef DEPACK_HAVE_LZMA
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
