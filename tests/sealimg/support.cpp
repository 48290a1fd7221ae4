/*
 * Converts between byte vectors, hex text and bignum values, and gets key pairs and signature
 * verdicts by running Python scripts as child processes. Digit vectors and key files start with
 * the least significant byte while hex text starts with the most significant, so both hex
 * conversions of numbers reverse the order. make_keys lets made_keys choose the directory, then
 * loads both files from there.
 */
#include "support.h"

#include <unistd.h>

#include <stdexcept>

#include "files.h"
#include "run.h"

namespace sealimg_test {

bignum_ptr num(const bytes& d) {
    bignum_ptr a = bignum_new(static_cast<std::uint32_t>(d.size()));
    for (std::size_t i = 0; i < d.size(); i++) a->data[i] = d[i];
    return a;
}

bytes digits(const bignum& a) { return bytes(a.data.get(), a.data.get() + a.len); }

// Odd-length text gets a leading zero so that every two characters make one byte: "abc" becomes
// "0abc", then 0x0a and 0xbc.
bignum_ptr from_hex(const std::string& text) {
    std::string h = text.size() % 2 ? "0" + text : text;
    bytes be;
    for (std::size_t i = 0; i < h.size(); i += 2) be.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
    bignum_ptr a = bignum_new(1);
    a = bignum_from_bytes(std::move(a), be.data(), static_cast<std::uint32_t>(be.size()));
    return bignum_trim(std::move(a));
}

// The digits are reversed before printing, so 34 12 00 gives "001234" and then "1234".
std::string to_hex(const bignum& a) {
    const bytes lsb = digits(a);
    const std::string s = hex(bytes(lsb.rbegin(), lsb.rend()));
    std::size_t nz = s.find_first_not_of('0');
    return nz == std::string::npos ? "0" : s.substr(nz);
}

std::string hex(const bytes& raw) {
    static const char* x = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : raw) {
        s += x[c >> 4];
        s += x[c & 15];
    }
    return s;
}

std::string hex(const std::string& raw) { return hex(bytes(raw.begin(), raw.end())); }

// The pair the ctest setup made for this name and size (the last part of
// `dir` and `bits`), else a new one in `dir`: making a pair takes up to a
// second, so ctest makes each once per run rather than once per test.
static std::string made_keys(const std::string& dir, int bits) {
    // Without a slash in `dir`, npos + 1 wraps to 0 and the whole text is the name.
    const std::string name = dir.substr(dir.find_last_of('/') + 1);
    const std::string premade = std::string(TEST_KEYS_DIR) + "/" + name + "-" + std::to_string(bits);
    if (access((premade + "/privkey.bin").c_str(), R_OK) == 0) return premade;
    auto r = kit_test::run({PYTHON3, KEYGEN_PY, dir, "--bits", std::to_string(bits)});
    if (r.status != 0) throw std::runtime_error("key generation failed: " + r.err);
    return dir;
}

key_pair make_keys(const std::string& dir, int bits) {
    const std::string at = made_keys(dir, bits);
    key_pair k;
    k.modulus_file = at + "/modulus.bin";
    k.privkey_file = at + "/privkey.bin";
    std::string m = kit_test::read_file(k.modulus_file), d = kit_test::read_file(k.privkey_file);
    k.modulus.assign(m.begin(), m.end());
    k.privkey.assign(d.begin(), d.end());
    return k;
}

std::string check_signature(const std::string& image, const std::string& modulus_file,
                            const std::string& privkey_file, bool with_e) {
    std::vector<std::string> argv{PYTHON3, CHECK_SIG_PY, image, modulus_file, privkey_file};
    if (with_e) argv.push_back("65537");
    // The exit status is not examined; a failing script shows through its messages in the returned
    // text.
    auto r = kit_test::run(argv);
    return r.out + r.err;
}

}  // namespace sealimg_test
