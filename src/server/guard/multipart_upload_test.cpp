/*
 * Checks the streaming multipart upload and its helpers. Bodies fed in pieces of every size must
 * be accepted, with the upload's file holding the whole body at owner-only permissions until the
 * upload is destroyed. Malformed bodies, file names with paths and oversized bodies must be
 * refused with the expected status and text, and must leave the upload folder empty. Further tests
 * cover reading the boundary from a content type, reading a module's `multipart` export, and
 * reading the body limit from the environment.
 */
#include "server/guard/multipart_upload.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The body has a preamble, a text part holding the near miss "--b0und not yet", a file part whose
// content "\r\n\r\n--" looks like the start of a delimiter, the closing delimiter and an epilogue,
// so a cut at any offset splits something that resembles a boundary.
const std::string kBody =
    "preamble\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
    "hello\r\n--b0und not yet\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n\r\n--\r\n"
    "--b0undary--\r\n"
    "epilogue";

// Feeds `body` in pieces of `piece` bytes: the refusal, if any, with its status and text.
std::optional<HttpResponse> feed(MultipartUpload& upload, std::string_view body, std::size_t piece) {
  // With no declared length, only the bytes actually written count against the limit; a declared
  // length is checked here, as the 413 test below shows.
  if (auto refusal = upload.begin(std::nullopt)) return refusal;
  // `substr` clamps the last piece, so a 10-byte body in pieces of 7 is written as 7 bytes and
  // then 3.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto refusal = upload.write(body.substr(at, piece))) return refusal;
  }
  // Reached only if every write was accepted; a refusal that depends on the end of the body, such
  // as a missing closing boundary, can come from here.
  return upload.finish();
}

// A delimiter cut by the end of a piece is still found, whatever the cut; the file holds the
// body exactly, and is gone with the upload.
TEST(MultipartUpload, AcceptsABodyCutAnywhere) {
  // Piece sizes run from 1 up to the whole body, so every cut position inside every delimiter is
  // tried; the last size is a single write.
  for (std::size_t piece = 1; piece <= kBody.size(); ++piece) {
    fs::path file;
    {
      // The limit of 1 << 20 = 1048576 bytes is far above the body, so no size refusal can
      // interfere.
      MultipartUpload upload("b0undary", "multipart/form-data; boundary=b0undary", 1 << 20);
      const auto refusal = feed(upload, kBody, piece);
      // The message, which dereferences `refusal`, is streamed only when the assertion fails, that
      // is, only when a refusal exists.
      ASSERT_FALSE(refusal) << "piece " << piece << ": " << refusal->body;
      file = upload.file();
      EXPECT_EQ(read_file(file).value_or(""), kBody) << "piece " << piece;
      // Masking with `perms::all` compares only the nine permission bits, which must be exactly
      // 0600.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The path was copied out before the block ended, so this checks that destroying the upload
    // removed its file.
    EXPECT_FALSE(fs::exists(file)) << "piece " << piece;
  }
}

TEST(MultipartUpload, RefusalsLeaveNoFile) {
  struct Row {
    const char* why;
    std::string body;
    unsigned status;
    std::string text;
  };
  // A file part's headers cut open inside the filename quotes; each row completes the name and the
  // part.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"";
  const Row rows[] = {
      {"closing boundary missing", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", 400,
       "Malformed multipart body: the body ends before its closing boundary"},
      {"no boundary at all", "just text", 400, "Malformed multipart body: the body ends before its closing boundary"},
      {"an empty file name is no path", part + "\"\r\n\r\nx\r\n--b--", 0, ""},
      {"a dot-dot file name", part + "..\"\r\n\r\nx\r\n--b--", 400, "Malformed multipart body: the file name \"..\" holds a path"},
      {"an escaped backslash still names a path", part + "a\\\\b\"\r\n\r\nx\r\n--b--", 400,
       "Malformed multipart body: the file name \"a\\b\" holds a path"},
      {"a part of another disposition", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--", 400,
       "Malformed multipart body: a part is not form-data"},
      {"header lines without end", "--b\r\n" + std::string(20000, 'h'), 400,
       "Malformed multipart body: a part's header lines are over 16384 bytes"},
      {"over the limit", std::string(101, 'x'), 413, "Action payload is too large"},
  };
  for (const Row& row : rows) {
    fs::path file;
    {
      // The 413 row gets a limit of 100, so its 101 bytes exceed it by one. Every other row gets
      // 100100, so the 20000-byte header row reaches the 16384-byte header cap rather than the
      // size limit.
      MultipartUpload upload("b", "multipart/form-data; boundary=b", 100 + (row.status == 413 ? 0 : 100000));
      const auto refusal = feed(upload, row.body, 7);
      // Status 0 marks a row that must be accepted: an empty file name is not taken as a path.
      // `continue` leaves the block, so that upload is destroyed as well.
      if (row.status == 0) {
        EXPECT_FALSE(refusal) << row.why << ": " << refusal->body;
        continue;
      }
      ASSERT_TRUE(refusal) << row.why;
      EXPECT_EQ(refusal->status, row.status) << row.why;
      EXPECT_EQ(refusal->body, row.text) << row.why;
      EXPECT_TRUE(upload.file().empty()) << row.why;
    }
  }
  // Runs after every row's upload is gone, the accepted row included, so any leftover file from
  // any row fails here.
  for (const auto& entry : fs::directory_iterator(upload_folder())) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(MultipartUpload, RefusesADeclaredLengthOverTheLimitBeforeMakingAFile) {
  MultipartUpload upload("b", "multipart/form-data; boundary=b", 10);
  // A declared length of 11 against a limit of 10 is refused before any byte is written.
  const auto refusal = upload.begin(11);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413u);
  EXPECT_TRUE(upload.file().empty());
}

TEST(MultipartBoundary, ReadsOnlyFormDataBoundaries) {
  struct Row {
    const char* why;
    const char* content_type;
    std::optional<std::string> boundary;
  };
  const Row rows[] = {
      {"browser form", "multipart/form-data; boundary=----WebKitFormBoundaryx", "----WebKitFormBoundaryx"},
      {"type folded, quoted value", "Multipart/Form-Data; charset=utf-8; Boundary=\"a b\"", "a b"},
      {"no boundary", "multipart/form-data", std::nullopt},
      {"empty boundary", "multipart/form-data; boundary=", std::nullopt},
      {"another multipart type", "multipart/mixed; boundary=x", std::nullopt},
      {"JSON", "application/json", std::nullopt},
  };
  // Type and parameter names match regardless of case, quoted values lose their quotes, and an
  // absent or empty boundary, or any type other than form-data, gives nothing.
  for (const Row& row : rows) EXPECT_EQ(multipart_boundary(row.content_type), row.boundary) << row.why;
  // RFC 2046 allows at most 70 characters.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'a')), std::string(70, 'a'));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}

TEST(ModuleAcceptsMultipart, ReadsTheExport) {
  struct Row {
    const char* why;
    const char* source;
    const char* name;
    bool accepts;
  };
  const Row rows[] = {
      {"listed", "export const multipart = [\"upload\", 'avatar'];", "avatar", true},
      {"not listed", "export const multipart = [\"upload\"];", "uploadX", false},
      {"every action", "export const multipart = true;\n", "anything", true},
      {"no export", "export const upload = () => 1;", "upload", false},
      {"a name only mentioned elsewhere", "const multipart = [\"upload\"];", "upload", false},
  };
  // Names may use either quote style and must match exactly ("uploadX" is not "upload"); `true`
  // accepts every action; only an exported `multipart` counts.
  for (const Row& row : rows) EXPECT_EQ(module_accepts_multipart(row.source, row.name), row.accepts) << row.why;
}

TEST(UploadLimit, ReadsTheEnvironment) {
  ::setenv("TOLVEK_ACTION_BODY_LIMIT", "1234", 1);
  EXPECT_EQ(upload_limit_from_environment(), 1234u);
  // An empty value, zero, a unit suffix and a sign all fall back to the default, just as an unset
  // variable does.
  for (const char* bad : {"", "0", "12k", "-1"}) {
    ::setenv("TOLVEK_ACTION_BODY_LIMIT", bad, 1);
    EXPECT_EQ(upload_limit_from_environment(), kDefaultUploadLimit) << bad;
  }
  ::unsetenv("TOLVEK_ACTION_BODY_LIMIT");
  EXPECT_EQ(upload_limit_from_environment(), kDefaultUploadLimit);
}

}  // namespace
}  // namespace tolvek
