// SHA-256 compression on the x86 SHA extensions: two rounds per
// sha256rnds2, the message schedule with sha256msg1 and sha256msg2. The
// state is kept as the instructions want it: ABEF and CDGH in two
// registers. Built for any x86 target with the instructions enabled for
// this function only; it runs only after cpuid has reported them.
#include "sealimg/crypto/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace {

#define SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds on the message words `w` (already scheduled) at round t.
SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int t) {
    __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + t)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    wk = _mm_shuffle_epi32(wk, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four schedule words from the sixteen before them (w0 oldest).
SHA_TARGET inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    __m128i t = _mm_sha256msg1_epu32(w0, w1);
    t = _mm_add_epi32(t, _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(t, w3);
}

SHA_TARGET void blocks_sha_ni(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // h[0..3] = ABCD and h[4..7] = EFGH into ABEF and CDGH.
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    __m128i dcba = _mm_shuffle_epi32(abcd, 0x1b), hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    __m128i abef = _mm_unpackhi_epi64(hgfe, dcba);  // words, low first: F E B A
    __m128i cdgh = _mm_unpacklo_epi64(hgfe, dcba);  // H G D C
    for (; blocks > 0; blocks--, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        for (int t = 0; t < 64; t += 4) {
            const int i = (t / 4) % 4;
            if (t >= 16) w[i] = schedule(w[i], w[(i + 1) % 4], w[(i + 2) % 4], w[(i + 3) % 4]);
            four_rounds(abef, cdgh, w[i], t);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    // Back to ABCD and EFGH.
    dcba = _mm_unpackhi_epi64(cdgh, abef);  // D C B A
    hgfe = _mm_unpacklo_epi64(cdgh, abef);  // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(dcba, 0x1b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_shuffle_epi32(hgfe, 0x1b));
}

bool has_sha_instructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

}  // namespace

sha256_blocks_fn sha256_blocks_accelerated() { return has_sha_instructions() ? blocks_sha_ni : nullptr; }

#else

sha256_blocks_fn sha256_blocks_accelerated() { return nullptr; }

#endif
