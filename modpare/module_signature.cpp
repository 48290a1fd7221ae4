#include "modpare/module_signature.h"

#include <cstring>

#include "common/bytes.h"
#include "modpare/module_header.h"

namespace {

// The record: algo, hash, id_type, signer_len, key_id_len, pad[3], then
// sig_len as a big-endian 32-bit word.
constexpr size_t ALGO_AT = 0, HASH_AT = 1, ID_TYPE_AT = 2, SIGNER_LEN_AT = 3, KEY_ID_LEN_AT = 4,
                 PAD_AT = 5, PAD_SIZE = 3, SIG_LEN_AT = 8;
static_assert(SIG_LEN_AT + 4 == SIGNATURE_RECORD_SIZE);
static_assert(SIGNATURE_MAGIC_SIZE == 28);

// The only kind the kernel takes: a PKCS#7 message holding everything
// else, so the record's other fields stay zero.
constexpr uint8_t ID_TYPE_PKCS7 = 2;

}  // namespace

appended_signature find_signature(const uint8_t* data, size_t length) {
    appended_signature found;
    if (length < SIGNATURE_MAGIC_SIZE ||
        memcmp(data + length - SIGNATURE_MAGIC_SIZE, SIGNATURE_MAGIC, SIGNATURE_MAGIC_SIZE) != 0)
        return found;
    found.present = true;
    // Room for the record and, before it, at least an ELF header.
    const size_t tail = SIGNATURE_MAGIC_SIZE + SIGNATURE_RECORD_SIZE;
    if (length < ELF32_HEADER_SIZE + tail) {
        found.damage = "no room for its record";
        return found;
    }
    const uint8_t* record = data + length - tail;
    uint32_t sig_len = load_be32(record + SIG_LEN_AT);
    bool zeros = record[ALGO_AT] == 0 && record[HASH_AT] == 0 && record[SIGNER_LEN_AT] == 0 &&
                 record[KEY_ID_LEN_AT] == 0;
    for (size_t i = 0; i < PAD_SIZE; i++) zeros = zeros && record[PAD_AT + i] == 0;
    if (record[ID_TYPE_AT] != ID_TYPE_PKCS7)
        found.damage = "its type is " + std::to_string(record[ID_TYPE_AT]) + ", not PKCS#7 (2)";
    else if (!zeros)
        found.damage = "its algorithm, hash, signer, key id and padding fields are not all zero";
    else if (sig_len == 0)
        found.damage = "its signature length is 0";
    else if (sig_len > length - tail - ELF32_HEADER_SIZE)
        found.damage = "its signature length " + std::to_string(sig_len) + " leaves no ELF header before it";
    else
        found.module_length = length - tail - sig_len;
    return found;
}
