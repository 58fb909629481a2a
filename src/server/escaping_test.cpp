#include "server/escaping.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// In "<<//" the search finds "</" at index 1, resumes at index 3, and the "/" left there is copied
// unchanged, giving "<<\//".
TEST(SafeJsonForScript, EscapesEveryClosingTagOpener) {
  struct Row { std::string_view in, out; };
  const Row rows[] = {
      {R"({"html":</script><script>alert(1)</script>})", R"({"html":<\/script><script>alert(1)<\/script>})"},
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"<<//", R"(<<\//)"},  // the match restarts after the two matched characters
      {"</", R"(<\/)"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(safe_json_for_script(row.in), row.out) << row.in;
}

// Percent, plus and hash are outside the kept set, so each becomes %XX in upper-case hex; each
// byte of a multi-byte character is encoded on its own.
TEST(UrlEncodeComponent, KeepsUnreservedBytesAndSlashes) {
  struct Row { std::string_view in, out; };
  const Row rows[] = {
      {"/blog/hello world", "/blog/hello%20world"},
      {"/a?b=c&d", "/a%3Fb%3Dc%26d"},
      {"/\xC3\xBCn\xC3\xAF", "/%C3%BCn%C3%AF"},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"%+#", "%25%2B%23"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(url_encode_component(row.in), row.out) << row.in;
}

// An empty needle gives 0 because std::search returns the haystack's start and the nullopt case
// applies only to a non-empty needle.
TEST(FindAsciiCase, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(find_ascii_case("<HTML><HEAD>", "<head"), 6u);
  EXPECT_EQ(find_ascii_case("<header>", "<head"), 0u);  // nothing after the needle is looked at
  EXPECT_EQ(find_ascii_case("<B\xC3\x96" "DY>", "<b\xC3\xB6" "dy"), std::nullopt);  // Ö is not folded to ö
  EXPECT_EQ(find_ascii_case("x", "xy"), std::nullopt);
  EXPECT_EQ(find_ascii_case("abc", ""), 0u);
}

// Only the first match counts; with no match, find_ascii_case's nullopt falls back to the html
// size, so the fragment is appended.
TEST(InsertBeforeAsciiCase, InsertsBeforeTheMarkerOrAppends) {
  EXPECT_EQ(insert_before_ascii_case("a</BODY>b", "</body>", "X"), "aX</BODY>b");
  EXPECT_EQ(insert_before_ascii_case("no body tag", "</body>", "X"), "no body tagX");
  EXPECT_EQ(insert_before_ascii_case("</head></head>", "</head>", "S"), "S</head></head>");
}

// No entity is recognised and single quotes pass through.
TEST(EscapeHtml, EscapesFourCharactersOnce) {
  struct Row { std::string_view in, out; };
  const Row rows[] = {
      {"<", "&lt;"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {">", "&gt;"},
      {"&lt;", "&amp;lt;"},  // already escaped text is escaped again
      {"it's", "it's"},
  };
  for (const Row& row : rows) EXPECT_EQ(escape_html(row.in), row.out) << row.in;
}

TEST(JsStringLiteral, EscapesLikeADebugString) {
  struct Row { std::string_view in, out; const char* why; };
  const Row rows[] = {
      {"Boom\n", R"("Boom\n")", "line feed"},
      {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")", "quote and backslash; the single quote stays"},
      {"\r\t", R"("\r\t")", "carriage return and tab"},
      {std::string_view("a\0b", 3), R"("a\0b")", "NUL"},
      {std::string_view("\0" "1", 2), R"("\u{0}1")", "NUL before a digit would be an octal escape"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", "other controls"},
      {"\xC2\x85\xC2\xA0", R"("\u{85}\u{a0}")", "C1 control, no-break space"},
      {"a\xE2\x80\xA8" "b", R"("a\u{2028}b")", "line separator"},
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")", "format characters"},
      {"e\xCC\x81", R"("e\u{301}")", "combining acute accent extends the grapheme"},
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")", "tag character"},
      {"\xEE\x80\x80", R"("\u{e000}")", "private use"},
      {"\xCD\xB8", R"("\u{378}")", "unassigned"},
      {"\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"",
       "printable letters, a plain space and emoji are copied"},
      {"\xFF", "\"\xEF\xBF\xBD\"", "invalid UTF-8 becomes the replacement character"},
      {"", R"("")", "empty"},
  };
  for (const Row& row : rows) EXPECT_EQ(js_string_literal(row.in), row.out) << row.why;
}

}  // namespace
}  // namespace tolvek
