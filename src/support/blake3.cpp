/*
 * Hashes the bytes with the BLAKE3 C library in one update and spells the 32-byte digest as 64
 * lower-case hexadecimal digits.
 */
#include "support/blake3.hpp"

#include <array>
#include <cstdint>

#include "blake3.h"

namespace tolvek {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());

  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High nibble first, so 0x3c becomes "3c".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace tolvek
