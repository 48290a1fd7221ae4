// Modules that carry an appended signature: refused before anything is
// written, or slimmed with -u as if they had never been signed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include "elf_view.h"
#include "toolchain.h"

using namespace mp_test;

namespace {

// Needs the ARM cross binutils; skipped, saying so, without them.
class SignedModules : public with_toolchain {};

const std::string MAGIC = "~Module signature appended~\n";

// The 12-byte record between the signature and the magic.
struct signature_record {
    uint8_t algo = 0, hash = 0, id_type = 2, signer_len = 0, key_id_len = 0;
    uint8_t pad[3] = {0, 0, 0};
    uint32_t sig_len = 0;  // big-endian in the file
};

std::string record_bytes(const signature_record& r) {
    std::string b = {char(r.algo), char(r.hash), char(r.id_type), char(r.signer_len), char(r.key_id_len),
                     char(r.pad[0]), char(r.pad[1]), char(r.pad[2])};
    for (int shift = 24; shift >= 0; shift -= 8) b += char(r.sig_len >> shift);
    return b;
}

// A blob shaped like a PKCS#7 signed-data message: a DER sequence holding
// the signed-data type and a tagged body of filler bytes.
std::string pkcs7_like_blob() {
    std::string body;
    for (int i = 0; i < 300; i++) body += char(i * 7 + 1);
    std::string oid = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";
    auto der = [](char tag, const std::string& content) {
        return std::string{tag, '\x82', char(content.size() >> 8), char(content.size())} + content;
    };
    return der('\x30', oid + der('\xa0', body));
}

// `module` followed by the blob, the record (its sig_len the blob's size
// unless `record` sets one) and the magic.
std::string signed_bytes(const std::string& module, signature_record record = {}) {
    std::string blob = pkcs7_like_blob();
    if (record.sig_len == 0) record.sig_len = uint32_t(blob.size());
    return module + blob + record_bytes(record) + MAGIC;
}

std::string slimmed(const kit_test::temp_dir& dir, const std::string& module, const std::string& prefix,
                    const std::string& name) {
    kit_test::run_result r = slim({"-i", module, "-o", dir / name, "-c", prefix});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    return kit_test::read_file(dir / name);
}

const char REFUSED[] =
    " is signed: slimming would drop its appended signature, and a kernel that enforces module "
    "signatures would refuse it; slim the unsigned module and sign it after slimming, or give -u "
    "to drop the signature\n";

// Refused before any tool runs, in place or not: the input stays as it was
// and no output exists.
TEST_F(SignedModules, SignedModuleIsRefusedWithoutWritingOutput) {
    kit_test::temp_dir dir;
    std::string module = kit_test::read_file(assemble(dir, "branches"));
    std::string input = dir / "signed.ko", out = dir / "out.ko", marker = dir / "ran";
    std::string marking = tool_prefix(dir, "marking", "touch " + marker, "touch " + marker, "touch " + marker);
    const std::string before = signed_bytes(module);
    kit_test::write_file(input, before);
    for (bool in_place : {true, false}) {
        std::vector<std::string> args = {"-i", input, "-c", marking};
        if (!in_place) args.insert(args.end(), {"-o", out});
        kit_test::run_result r = slim(args);
        EXPECT_EQ(r.status, 15) << in_place;
        EXPECT_EQ(r.out, input + REFUSED) << in_place;
        EXPECT_TRUE(kit_test::read_file(input) == before) << in_place;
        EXPECT_FALSE(kit_test::file_exists(input + ".slim")) << in_place;
        EXPECT_FALSE(kit_test::file_exists(out)) << in_place;
        EXPECT_FALSE(kit_test::file_exists(marker)) << in_place << ": a tool ran";
    }
}

// With -u the result is what the unsigned module gives, byte for byte, also
// with a strip that does nothing: the copy ends where the module ends. An
// unsigned module, or one with bytes after the magic, is slimmed as ever.
TEST_F(SignedModules, DroppedSignatureGivesTheUnsignedModulesResult) {
    kit_test::temp_dir dir;
    const std::string module_path = assemble(dir, "branches");
    const std::string module = kit_test::read_file(module_path);
    const std::string signed_module = signed_bytes(module);
    const std::string unstripped = unstripped_prefix(dir);
    const std::string prefixes[] = {REAL_PREFIX, unstripped};
    const std::string expected[] = {slimmed(dir, module_path, REAL_PREFIX, "stripped.ko"),
                                    slimmed(dir, module_path, unstripped, "unstripped.ko")};
    const std::string input = dir / "input.ko";
    const std::string dropping = input + ": dropping its module signature (" +
                                 std::to_string(signed_module.size() - module.size()) +
                                 " bytes); sign the slimmed module before a kernel that enforces "
                                 "signatures loads it\n";

    enum output_kind { OTHER_FILE, IN_PLACE, HARD_LINK };  // where -o points
    struct drop_case {
        const char* what;
        std::string bytes;
        output_kind output;
        bool drop;
        std::string out;
    } cases[] = {
        {"signed, other output", signed_module, OTHER_FILE, true, dropping},
        {"signed, in place", signed_module, IN_PLACE, true, dropping},
        {"signed, output a hard link of the input", signed_module, HARD_LINK, true, dropping},
        {"unsigned with -u", module, OTHER_FILE, true, ""},
    };
    for (const drop_case& c : cases) {
        for (size_t p = 0; p < std::size(prefixes); p++) {
            std::string what = std::string(c.what) + (p ? ", unstripped" : ", stripped");
            unlink(input.c_str());
            kit_test::write_file(input, c.bytes);
            std::string result = input;
            std::vector<std::string> args = {"-u", "-i", input, "-c", prefixes[p]};
            if (c.output == OTHER_FILE) result = dir / "out.ko";
            if (c.output == HARD_LINK) {
                std::string alias = dir / "alias.ko";
                unlink(alias.c_str());
                ASSERT_EQ(link(input.c_str(), alias.c_str()), 0);
                result = alias;
            }
            if (result != input) args.insert(args.end(), {"-o", result});
            kit_test::run_result r = slim(args);
            EXPECT_EQ(r.status, 0) << what << ": " << r.out;
            EXPECT_EQ(r.out, c.out) << what;
            EXPECT_TRUE(kit_test::read_file(result) == expected[p]) << what;
            EXPECT_FALSE(kit_test::file_exists(input + ".slim")) << what;
        }
    }

    // Only a magic at the very end counts: these are slimmed without -u,
    // and strip drops what follows the module.
    for (std::string trailing : {signed_module + "\n", module + MAGIC + "x"}) {
        kit_test::write_file(input, trailing);
        kit_test::run_result r = slim({"-i", input, "-o", dir / "out.ko", "-c", REAL_PREFIX});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(kit_test::read_file(dir / "out.ko") == expected[0]);
    }
}

// A record that cannot say where the module ends is refused with -u too.
TEST_F(SignedModules, DamagedSignatureRecordIsRefused) {
    kit_test::temp_dir dir;
    const std::string module = kit_test::read_file(assemble(dir, "three"));
    const uint32_t whole = uint32_t(module.size() + pkcs7_like_blob().size());  // all but record and magic
    auto with = [&](auto change) {
        signature_record r;
        change(r);
        return signed_bytes(module, r);
    };
    const struct damage_case {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"not PKCS#7", with([](auto& r) { r.id_type = 1; }), "its type is 1, not PKCS#7 (2)"},
        {"signer named", with([](auto& r) { r.signer_len = 4; }),
         "its algorithm, hash, signer, key id and padding fields are not all zero"},
        {"padding set", with([](auto& r) { r.pad[2] = 1; }),
         "its algorithm, hash, signer, key id and padding fields are not all zero"},
        {"algorithm set", with([](auto& r) { r.algo = 1; }),
         "its algorithm, hash, signer, key id and padding fields are not all zero"},
        {"empty signature", module + record_bytes({}) + MAGIC, "its signature length is 0"},
        {"longer than the file", with([](auto& r) { r.sig_len = 0xFFFFFFFF; }),
         "its signature length 4294967295 leaves no ELF header before it"},
        {"reaching into the ELF header", with([&](auto& r) { r.sig_len = whole - 51; }),
         "its signature length " + std::to_string(whole - 51) + " leaves no ELF header before it"},
        {"no room for the record", elf32_header() + MAGIC, "no room for its record"},
    };
    std::string marker = dir / "ran";
    std::string marking = tool_prefix(dir, "marking", "touch " + marker, "touch " + marker, "touch " + marker);
    std::string input = dir / "input.ko";
    for (const damage_case& c : cases) {
        for (bool drop : {false, true}) {
            kit_test::write_file(input, c.bytes);
            std::vector<std::string> args = {"-i", input, "-c", marking};
            if (drop) args.push_back("-u");
            kit_test::run_result r = slim(args);
            EXPECT_EQ(r.status, 15) << c.what << drop;
            EXPECT_EQ(r.out, input + " ends with a module signature whose record is damaged (" + c.reason +
                                 "), so where the module ends is unknown; slim the unsigned module and "
                                 "sign it after slimming\n")
                << c.what << drop;
            EXPECT_TRUE(kit_test::read_file(input) == c.bytes) << c.what;
            EXPECT_FALSE(kit_test::file_exists(input + ".slim")) << c.what;
            EXPECT_FALSE(kit_test::file_exists(marker)) << c.what << ": a tool ran";
        }
    }
}

}  // namespace
