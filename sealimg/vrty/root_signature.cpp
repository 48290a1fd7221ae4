/*
 * Makes and checks a detached CMS signature over the root hash in an image's header. Signing and
 * checking both take the signed text from root_text and the certificate from read_certificate, so
 * they agree on the exact bytes. Objects from libcrypto sit in unique_ptrs, which is what lets the
 * many early returns leave without cleanup code. The error queue of libcrypto is shared state: a
 * failure either prints its last entry through ossl_reason or clears it, so that an old reason
 * does not turn up in a later message.
 */
#include "sealimg/vrty/root_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "sealimg/vrty/report.h"
#include "sealimg/vrty/same_file.h"
#include "sealimg/vrty/verity_superblock.h"

namespace {

// The free function is a template argument, so the deleter stores nothing and a unique_ptr can be
// made from the raw pointer alone.
template <typename T, void (*F)(T*)>
struct ossl_free {
    void operator()(T* p) const { F(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_free<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, ossl_free<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, ossl_free<BIO, BIO_free_all>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, ossl_free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using store_ptr = std::unique_ptr<X509_STORE, ossl_free<X509_STORE, X509_STORE_free>>;
// OSSL_STORE_close returns an int, while ossl_free takes only functions returning void; this
// wrapper drops the result.
void close_store(OSSL_STORE_CTX* c) { OSSL_STORE_close(c); }
using store_ctx_ptr = std::unique_ptr<OSSL_STORE_CTX, ossl_free<OSSL_STORE_CTX, close_store>>;
using info_ptr = std::unique_ptr<OSSL_STORE_INFO, ossl_free<OSSL_STORE_INFO, OSSL_STORE_INFO_free>>;

// Frees the stack and drops one reference on each certificate in it, so whoever pushes a
// certificate must have a reference to give away.
void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using certs_ptr = std::unique_ptr<STACK_OF(X509), ossl_free<STACK_OF(X509), free_certs>>;

// libcrypto's reason for the last failure, emptying its error queue.
std::string ossl_reason() {
    // The code is copied out before the queue is emptied. Its text can still be looked up
    // afterwards, because reason strings live in libcrypto's tables and not in the queue.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "no reason given";
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "unknown reason";
}

// The signed content: the root hash of the header in lower-case hex, as
// the kernel is given it. False after a message when the header's verity
// hash is not 64 hex digits.
bool root_text(const vrty_image& img, std::string& text) {
    std::vector<std::uint8_t> root;
    // Decoding the digits and encoding them again gives one spelling of the hash for signing and
    // for checking. 32 bytes are the 64 digits that the message asks for.
    if (!hex_bytes(img.verity_hash, root) || root.size() != 32) {
        std::fprintf(stderr, "The verity hash %s of the header of %s is not 64 hexadecimal digits.\n",
                     img.verity_hash.c_str(), img.path);
        return false;
    }
    text = hex_text(root.data(), root.size());
    return true;
}

x509_ptr read_certificate(const char* path) {
    std::FILE* in = std::fopen(path, "r");
    if (!in) {
        report_errno("Failed to open", "certificate", path);
        return nullptr;
    }
    // Reads the first certificate in the file only; further ones, as in a chain file, are ignored.
    x509_ptr cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    if (!cert) std::fprintf(stderr, "Certificate %s holds no PEM certificate: %s.\n", path, ossl_reason().c_str());
    return cert;
}

// The first private key at `uri`; no passphrase is asked for.
pkey_ptr load_private_key(const char* uri) {
    // UI_null answers no prompt, so a key that needs a passphrase fails to load instead of
    // stopping the run for input.
    store_ctx_ptr ctx(OSSL_STORE_open(uri, UI_null(), nullptr, nullptr, nullptr));
    pkey_ptr key;
    if (ctx) {
        // Asks the loader for private keys only. The result is not needed, as the loop tests the
        // type of each object itself.
        OSSL_STORE_expect(ctx.get(), OSSL_STORE_INFO_PKEY);
        while (!key && !OSSL_STORE_eof(ctx.get())) {
            info_ptr info(OSSL_STORE_load(ctx.get()));
            if (!info) {
                // A null object is not yet the end of the store: an error ends the loop, anything
                // else goes back to the eof test.
                if (OSSL_STORE_error(ctx.get())) break;
                continue;
            }
            // get1 returns a reference of its own, so the key outlives `info`, which is freed at
            // the end of this turn.
            if (OSSL_STORE_INFO_get_type(info.get()) == OSSL_STORE_INFO_PKEY)
                key.reset(OSSL_STORE_INFO_get1_PKEY(info.get()));
        }
    }
    if (!key)
        std::fprintf(stderr, "Private key %s cannot be loaded (no passphrase is asked for; a token URI needs its "
                             "provider): %s.\n",
                     uri, ossl_reason().c_str());
    return key;
}

// True for the keys the kernel checks root hash signatures with; else
// `what` names the key that was found.
bool key_usable(EVP_PKEY* key, std::string& what) {
    // `what` is filled for accepted keys too, because vrty_sign_root prints it in its success
    // message.
    const int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_is_a(key, "RSA")) {
        what = "a " + std::to_string(bits) + "-bit RSA key";
        return bits >= 2048 && bits <= 4096;
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        // The name starts out empty so that a key without a group name is shown as "unknown" and
        // matches none of the accepted curves.
        char group[80] = "";
        std::size_t len = 0;
        EVP_PKEY_get_group_name(key, group, sizeof group, &len);
        what = std::string("an ECDSA key on curve ") + (group[0] ? group : "unknown");
        const std::string g = group;
        // Two curves with two names each: prime256v1 is P-256 and secp384r1 is P-384, and a
        // provider may report either form.
        return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384";
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    what = std::string("a key of type ") + (type ? type : "unknown");
    return false;
}

}  // namespace

// The output is opened only after the key has been accepted, matched with the certificate and
// used, so a failure in those steps leaves an existing signature file as it was.
int vrty_sign_root(const char* vrty_image_path, const char* cert_pem, const char* key_uri, const char* out_p7s) {
    vrty_image img;
    if (vrty_image_open(vrty_image_path, img) != 0) return 1;
    std::string content;
    if (!root_text(img, content)) return 1;
    x509_ptr cert = read_certificate(cert_pem);
    if (!cert) return 1;
    pkey_ptr key = load_private_key(key_uri);
    if (!key) return 1;
    std::string what;
    if (!key_usable(key.get(), what)) {
        std::fprintf(stderr, "Private key %s is %s; root hashes are signed with RSA keys of 2048 to 4096 bits or "
                             "ECDSA keys on P-256 or P-384.\n",
                     key_uri, what.c_str());
        return 1;
    }
    // Testing the pair before signing gives a mismatch a message of its own. That message names no
    // libcrypto reason, so the queue is cleared here.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        std::fprintf(stderr, "Private key %s is not the key of certificate %s.\n", key_uri, cert_pem);
        return 1;
    }
    bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Detached, the content taken as bytes, and no signed attributes: the
    // kernel's parser expects the signature straight over the content.
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOATTR;
    // The signer's certificate goes into the result because CMS_NOCERTS is not among the flags;
    // the null argument adds no others. Without CMS_STREAM or CMS_PARTIAL the signature is
    // finished within this call.
    cms_ptr cms(in ? CMS_sign(cert.get(), key.get(), nullptr, in.get(), flags) : nullptr);
    bio_ptr der(BIO_new(BIO_s_mem()));
    if (!cms || !der || i2d_CMS_bio(der.get(), cms.get()) != 1) {
        std::fprintf(stderr, "Failed to sign the root hash of %s: %s.\n", vrty_image_path, ossl_reason().c_str());
        return 1;
    }
    char* bytes = nullptr;
    // `bytes` points into memory that `der` owns, so `der` must live until write_all is done.
    const long size = BIO_get_mem_data(der.get(), &bytes);
    // This must come before the open, where O_TRUNC would empty an input at once. A key URI that
    // is not a file path cannot be found by stat and so counts as a different file.
    for (const char* input : {vrty_image_path, cert_pem, key_uri})
        if (same_file(out_p7s, input)) {
            std::fprintf(stderr, "Root hash signature %s is the same file as %s.\n", out_p7s, input);
            return 1;
        }
    unique_fd out{open(out_p7s, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (!out) {
        report_errno("Failed to open", "root hash signature", out_p7s);
        return 1;
    }
    // The file is closed whatever the write gave, and the result of closing counts as well, since
    // some file systems report a failed write only then.
    const bool written = write_all(out.get(), bytes, static_cast<std::size_t>(size));
    if (out.close() != 0 || !written) {
        report_errno("Failed to write", "root hash signature", out_p7s);
        return 1;
    }
    std::printf("Root hash %s of %s signed with %s.\nRoot hash signature %s written.\n", content.c_str(),
                vrty_image_path, what.c_str(), out_p7s);
    return 0;
}

int vrty_check_root_signature(const vrty_image& img, const char* p7s, const char* cert_pem) {
    std::string content;
    if (!root_text(img, content)) return 1;
    x509_ptr cert = read_certificate(cert_pem);
    if (!cert) return 1;
    bio_ptr file(BIO_new_file(p7s, "rb"));
    if (!file) {
        // The message below takes its reason from errno, so libcrypto's entry for the same failure
        // is dropped.
        ERR_clear_error();
        report_errno("Failed to open", "root hash signature", p7s);
        return 1;
    }
    cms_ptr cms(d2i_CMS_bio(file.get(), nullptr));
    // A file can parse as CMS and still be of another kind, such as enveloped data; only signed
    // data goes on to CMS_verify.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        std::fprintf(stderr, "Root hash signature %s is not a PKCS#7 signature in DER: %s.\n", p7s,
                     ossl_reason().c_str());
        return 1;
    }
    // The certificate is the one trusted key, as in the kernel's keyring:
    // no purpose is asked of it, and its validity dates are not checked
    // (the kernel does not check them either).
    store_ptr store(X509_STORE_new());
    certs_ptr certs(sk_X509_new_null());
    bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // The store takes its own reference to the certificate, but sk_X509_push keeps the bare
    // pointer. X509_up_ref therefore has to come before the push: it provides the reference that
    // free_certs drops, and without it the certificate would be released once too often.
    if (!store || !certs || !in || X509_STORE_add_cert(store.get(), cert.get()) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1 ||
        X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME) != 1 || !X509_up_ref(cert.get()) ||
        !sk_X509_push(certs.get(), cert.get())) {
        std::fprintf(stderr, "Failed to set up the check of root hash signature %s: %s.\n", p7s, ossl_reason().c_str());
        return 1;
    }
    // The signer is looked for in `certs` and among the certificates inside the signature, and
    // must then chain to the store. The content comes from `in` because the signature is detached,
    // and CMS_BINARY keeps its bytes from being translated as text.
    if (CMS_verify(cms.get(), certs.get(), store.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        std::fprintf(stderr, "Root hash signature %s does not sign the verity hash %s of %s with certificate %s: %s.\n",
                     p7s, content.c_str(), img.path, cert_pem, ossl_reason().c_str());
        return 1;
    }
    std::printf("Root hash signature %s of %s verified with certificate %s.\n", p7s, img.path, cert_pem);
    return 0;
}
