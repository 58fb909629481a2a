#pragma once

#include <string>
#include <string_view>

namespace tolvek {

/// The BLAKE3 digest (the standard 32-byte output) of `bytes`, as 64 lower-case hexadecimal
/// digits. Uses the official C implementation with its run-time choice of SIMD code.
std::string blake3_hex(std::string_view bytes);

}  // namespace tolvek
