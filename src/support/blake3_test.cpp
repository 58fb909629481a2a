/*
 * Checks blake3_hex against the published BLAKE3 vectors and against the b3sum tool on
 * pseudo-random inputs. vector_input builds the vectors' patterned input. b3sum runs the tool on a
 * file that each input is first written to in a TestDir.
 */
#include "support/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

// The input of the published BLAKE3 test vectors: bytes 0, 1, ..., 250, repeated.
std::string vector_input(std::size_t length) {
  std::string bytes(length, '\0');
  // Taken modulo 251, so input byte 251 is 0 again; a 253-byte input ends with 0, 1.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(Blake3Hex, PublishedTestVectors) {
  struct Case {
    std::size_t length;
    const char* hash;
  };
  // Lengths around the 64-byte block and 1024-byte chunk boundaries, and trees several levels deep.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const Case& c : cases) EXPECT_EQ(blake3_hex(vector_input(c.length)), c.hash) << c.length;
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// What `b3sum` prints for the bytes written to `file`.
std::string b3sum(const std::filesystem::path& file) {
  // The single quotes keep the temporary path as one shell word. --no-names leaves only the hex
  // digest on the line.
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // A text that no digest can equal, so the failing comparison also shows why it failed.
  if (pipe == nullptr) return "b3sum could not be started";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3Hex, AgreesWithB3sumAcrossLengthsAndRandomInput) {
  TestDir dir;
  // A fixed seed gives the same inputs on every run, so a failure can be reproduced.
  std::mt19937_64 random(20261213);
  std::vector<std::string> inputs;
  // Lengths on both sides of the 64-byte block and the 1024-byte chunk; 1 << 20 builds a tree many
  // levels deep.
  for (const std::size_t length : {0, 1, 63, 64, 65, 1023, 1024, 1025, 1 << 20}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    inputs.push_back(std::move(bytes));
  }
  for (int i = 0; i < 8; ++i) {  // random lengths too, so that no boundary is favoured
    std::string bytes(random() % 20000, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    inputs.push_back(std::move(bytes));
  }
  for (const std::string& input : inputs) {
    // Every input overwrites the same file, which b3sum reads before the next write.
    const auto file = dir.write("input.bin", input);
    EXPECT_EQ(blake3_hex(input), b3sum(file)) << input.size() << " bytes";
  }
}

}  // namespace
}  // namespace tolvek
