// The SHA-256 compression over whole 64-byte blocks, in two forms: portable
// code for every processor, and the processor's SHA instructions where it
// has them. sha256_update uses the fastest the processor can run, chosen
// once at the first call.
#pragma once

#include <cstddef>
#include <cstdint>

using sha256_blocks_fn = void (*)(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks);

// Compresses `blocks` consecutive 64-byte blocks into h.
void sha256_blocks_portable(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks);

// The form on the processor's SHA instructions, or null when this
// processor (or this build's target) has none.
sha256_blocks_fn sha256_blocks_accelerated();

// What sha256_update uses: the accelerated form where there is one.
sha256_blocks_fn sha256_blocks_best();
