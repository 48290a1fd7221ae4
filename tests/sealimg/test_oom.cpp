// Running out of memory at every allocation in turn: each failure returns
// null (or its message), releases what it held and leaves the header alone.
// The allocation operators are replaced in this test program only; the code
// under test allocates with the non-throwing forms, which can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sealimg/crypto/bignum.h"
#include "sealimg/crypto/modexp.h"
#include "sealimg/crypto/sha256.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/sign.h"
#include "support.h"

namespace {
// Non-throwing allocations left before one fails; negative: none fails.
long allocations_left = -1;

void* take(std::size_t n) { return std::malloc(n ? n : 1); }
void* take_or_fail(std::size_t n) {
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) allocations_left--;
    return take(n);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = take(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take_or_fail(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take_or_fail(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace sealimg_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Fails the 0th, 1st, 2nd ... allocation of `step` until a run gets through;
// returns how many runs failed.
template <typename F>
int fail_each_allocation(F step) {
    for (int n = 0;; n++) {
        allocations_left = n;
        bool ok = step();
        allocations_left = -1;
        if (ok) return n;
        if (n > 100000) {
            ADD_FAILURE() << "never got through";
            return n;
        }
    }
}

}  // namespace

TEST(OutOfMemory, ModexpReleasesEverythingAndFinallyAgrees) {
    bignum_ptr base = from_hex("0123456789abcdef0123456789abcdef"), e = from_hex("10001"),
               m = from_hex("fedcba9876543210fedcba987654321f");
    const std::string want = to_hex(*bignum_modexp(*base, *e, *m));
    int failures = fail_each_allocation([&] {
        bignum_ptr r = bignum_modexp(*base, *e, *m);
        if (!r) return false;
        EXPECT_EQ(to_hex(*r), want);
        return true;
    });
    EXPECT_EQ(failures, 3);  // the working room, the result's record, its digits
}

TEST(OutOfMemory, DivmodReleasesBothOutputs) {
    bignum_ptr n = from_hex("0123456789abcdef0123456789abcdef"), d = from_hex("fedcba9");
    fail_each_allocation([&] {
        bignum_ptr q = bignum_new(0), r = bignum_new(0);  // outputs that must grow
        if (!q || !r) return false;
        if (bignum_divmod(*n, *d, q, r)) return true;
        EXPECT_FALSE(q);
        EXPECT_FALSE(r);
        return false;
    });
}

TEST(OutOfMemory, Sha256StateAndDigest) {
    allocations_left = 0;
    EXPECT_FALSE(sha256_new());
    allocations_left = -1;
    sha256_ptr s = sha256_new();
    allocations_left = 0;
    EXPECT_FALSE(sha256_digest(*s, reinterpret_cast<const std::uint8_t*>("abc"), 3));
    allocations_left = -1;
}

TEST(OutOfMemory, HeaderBuildReturnsNull) {
    allocations_left = 0;
    EXPECT_FALSE(vrty_header_build(1, 1, 1, "ab", "1", "sha256"));
    allocations_left = -1;
}

TEST(OutOfMemory, SigningReportsEachStepAndLeavesTheHeaderAlone) {
    // A small made-up key keeps the runs short; its 8-byte results need
    // widening to 128 bytes, so every step can fail.
    auto key = [](const std::string& hex) {
        bignum_ptr small = from_hex(hex);
        bytes msb(small->len);
        bignum_to_bytes(*small, msb.data());
        return bignum_from_bytes(bignum_new(VRTY_RSAKEY_LEN), msb.data(), static_cast<std::uint32_t>(msb.size()));
    };
    bignum_ptr d = key("fedcba98"), n = key("c2a81f3b9d4e5a67");
    auto header = vrty_header_build(4096, 4096, 8, "00ff", "2", "sha256");
    const vrty_header blank = *header;
    std::vector<std::string> messages;
    fail_each_allocation([&] {
        vrty_header h = blank;
        CaptureStderr();
        int rc = vrty_header_sign(h, *d, *n);
        std::string err = GetCapturedStderr();
        if (rc == 0) return true;
        EXPECT_EQ(h, blank);
        if (messages.empty() || messages.back() != err) messages.push_back(err);
        return false;
    });
    const std::vector<std::string> want = {
        "Failed to initialize SHA-256 state.\n",
        "SHA-256 digest failed.\n",
        "Failed to allocate digest message memory.\n",
        "RSA-2048 signature failure.\n",
        "RSA-2048 signature memory reallocation failure.\n",
        "RSA-2048 signature memory alignment failure.\n",
    };
    EXPECT_EQ(messages, want);
}
