/*
 * Generates a 1024-bit RSA key or reads one from a PEM file, then stores its modulus and private
 * exponent as two raw 128-byte files. Both entry points end in write_pair, which extracts the
 * numbers, writes the public file first and the private one second, and prints the result. A
 * failure on the private file also removes the public one, so half a pair isn't kept.
 */
#include "sealimg/vrty/key_files.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/report.h"

namespace {

constexpr int KEY_BITS = VRTY_RSAKEY_LEN * 8;

struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// BN_clear_free wipes the number before releasing it, which matters for the private exponent.
struct bn_free {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// With b null on entry, libcrypto allocates the number and the caller owns it. A key without that
// parameter gives null.
bn_ptr rsa_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
    return bn_ptr(b);
}

// Creates `path` (which must not exist) with `mode` and writes the 128
// bytes. True, or false after a message and with the file removed.
bool write_key_file(const char* path, const char* what, const std::uint8_t* bytes, mode_t mode) {
    // O_EXCL makes the existence test and the creation one step, so a file appearing in between
    // can't be overwritten. The umask may still narrow the mode.
    unique_fd out{open(path, O_WRONLY | O_CREAT | O_EXCL, mode)};
    if (!out) {
        if (errno == EEXIST)
            std::fprintf(stderr, "%s %s exists already; sealimg does not write over a key.\n", what, path);
        else
            report_errno("Failed to create", what, path);
        return false;
    }
    const bool written = write_all(out.get(), bytes, VRTY_RSAKEY_LEN);
    // close stands first so that it runs even after a failed write, and an error reported only at
    // close counts as a failure too. The partial file has to go, or O_EXCL would refuse the next
    // attempt.
    if (out.close() != 0 || !written) {
        report_errno("Failed to write", what, path);
        unlink(path);
        return false;
    }
    return true;
}

// Writes the modulus and the private exponent of an RSA key of 1024 bits
// as key files; `source` names the key in messages. 0, or 1 after a
// message.
int write_pair(const EVP_PKEY* key, const char* source, const char* public_key_file, const char* private_key_file) {
    bn_ptr n = rsa_param(key, OSSL_PKEY_PARAM_RSA_N), e = rsa_param(key, OSSL_PKEY_PARAM_RSA_E),
           d = rsa_param(key, OSSL_PKEY_PARAM_RSA_D);
    if (!n || !e || !d) {
        std::fprintf(stderr, "Failed to take the modulus and the exponents out of %s.\n", source);
        return 1;
    }
    std::uint8_t modulus[VRTY_RSAKEY_LEN], privkey[VRTY_RSAKEY_LEN];
    // Writes least significant byte first and pads with zeros to 128 bytes, so a private exponent
    // with fewer significant bytes still gives a full-length file. vrty_key_load refuses any other
    // length and reverses the order.
    if (BN_bn2lebinpad(n.get(), modulus, VRTY_RSAKEY_LEN) < 0 ||
        BN_bn2lebinpad(d.get(), privkey, VRTY_RSAKEY_LEN) < 0) {
        std::fprintf(stderr, "The modulus or the private exponent of %s does not fit %zu bytes.\n", source,
                     VRTY_RSAKEY_LEN);
        OPENSSL_cleanse(privkey, sizeof privkey);
        return 1;
    }
    bool ok = write_key_file(public_key_file, "RSA key modulus file", modulus, 0644);
    if (ok && !write_key_file(private_key_file, "RSA private key exponent file", privkey, 0600)) {
        // The public file was created by this run, since write_key_file succeeds only on a new
        // file, so no older key is removed here.
        unlink(public_key_file);
        ok = false;
    }
    // Wiped before ok is tested, so success and failure both pass through it.
    OPENSSL_cleanse(privkey, sizeof privkey);
    if (!ok) return 1;
    // The text is allocated by libcrypto and may be null, in which case the message shows a
    // question mark.
    char* exponent = BN_bn2dec(e.get());
    std::printf("RSA key modulus file %s written.\n", public_key_file);
    std::printf("RSA private key exponent file %s written.\n", private_key_file);
    if (exponent && std::strcmp(exponent, "65537") == 0)
        std::printf("Public exponent 65537.\n");
    else
        std::printf("Public exponent %s: give -e %s to sign and to verify.\n", exponent ? exponent : "?",
                    exponent ? exponent : "?");
    OPENSSL_free(exponent);
    return 0;
}

// No passphrase is asked for: an encrypted key is refused.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

int vrty_keygen(const char* public_key_file, const char* private_key_file) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    bn_ptr e(BN_new());
    EVP_PKEY* generated = nullptr;
    // The order matters: keygen_init must precede the size and exponent settings, and generation
    // comes last. The chain stops at the first failure. RSA_F4 is 65537, and the set1 call leaves
    // e owned here.
    if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KEY_BITS) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &generated) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        std::fprintf(stderr, "Failed to generate a %d-bit RSA key pair for %s and %s: %s.\n", KEY_BITS,
                     public_key_file, private_key_file, reason);
        return 1;
    }
    pkey_ptr key(generated);
    return write_pair(key.get(), "the generated key", public_key_file, private_key_file);
}

int vrty_key_import(const char* pem_file, const char* public_key_file, const char* private_key_file) {
    std::FILE* in = std::fopen(pem_file, "r");
    if (!in) {
        report_errno("Failed to open", "PEM key file", pem_file);
        return 1;
    }
    // Without a callback, libcrypto would prompt for a passphrase on the terminal; this one makes
    // an encrypted key fail at once.
    pkey_ptr key(PEM_read_PrivateKey(in, nullptr, no_passphrase, nullptr));
    std::fclose(in);
    if (!key) {
        std::fprintf(stderr, "PEM key file %s holds no private key that sealimg can read (an encrypted key must be "
                             "decrypted first).\n",
                     pem_file);
        return 1;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        std::fprintf(stderr, "PEM key file %s holds a %s key, not an RSA key.\n", pem_file,
                     EVP_PKEY_get0_type_name(key.get()));
        return 1;
    }
    // The length must match exactly because the key files have a fixed size: a 2048-bit modulus
    // would need 256 bytes.
    if (EVP_PKEY_get_bits(key.get()) != KEY_BITS) {
        std::fprintf(stderr, "PEM key file %s holds a %d-bit RSA key; sealimg signs with %d-bit keys only.\n", pem_file,
                     EVP_PKEY_get_bits(key.get()), KEY_BITS);
        return 1;
    }
    const std::string source = std::string("PEM key file ") + pem_file;
    return write_pair(key.get(), source.c_str(), public_key_file, private_key_file);
}
