// Checking that the input is what modpare can slim before any tool runs on
// it: an ELF32 relocatable module for ARM, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ELF32_HEADER_SIZE = 52;  // Elf32_Ehdr

// Returns 0 for a little-endian ARM ELF32 relocatable module. Otherwise
// prints what the input is instead and returns EXIT_NOT_MODULE, or
// EXIT_BIG_ENDIAN for a big-endian one.
int check_module_header(const uint8_t* data, size_t length, const char* path);
