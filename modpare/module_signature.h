// The signature a module may carry after its ELF contents: the signature
// bytes, a 12-byte record describing them and a 28-byte magic text that
// ends the file. Nothing of it lies in a section, so strip drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char SIGNATURE_MAGIC[] = "~Module signature appended~\n";
constexpr size_t SIGNATURE_MAGIC_SIZE = sizeof SIGNATURE_MAGIC - 1;  // 28
constexpr size_t SIGNATURE_RECORD_SIZE = 12;

struct appended_signature {
    bool present = false;  // the file ends with the magic
    // When present: why the record cannot say where the module ends, or
    // empty when it can.
    std::string damage;
    size_t module_length = 0;  // the bytes before the signature, when intact
};

// Looks for a signature at the end of the `length` bytes at `data`, which
// hold at least an ELF32 header. An intact one leaves a whole ELF header
// before it.
appended_signature find_signature(const uint8_t* data, size_t length);
