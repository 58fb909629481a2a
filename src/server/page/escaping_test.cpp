/*
 * Table-driven checks of the escaping helpers. Each failing row reports its input. The cases fix
 * edge behaviour: empty input, repeated markers, non-ASCII bytes and text that is already escaped.
 */
#include "server/page/escaping.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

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

// Non-ASCII bytes are encoded one by one, and the slash survives inside the encoded path.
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

// An empty needle matches at 0, and a needle longer than the haystack matches nowhere.
TEST(FindAsciiCase, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(find_ascii_case("<HTML><HEAD>", "<head"), 6u);
  EXPECT_EQ(find_ascii_case("<header>", "<head"), 0u);  // nothing after the needle is looked at
  EXPECT_EQ(find_ascii_case("<B\xC3\x96" "DY>", "<b\xC3\xB6" "dy"), std::nullopt);  // Ö is not folded to ö
  EXPECT_EQ(find_ascii_case("x", "xy"), std::nullopt);
  EXPECT_EQ(find_ascii_case("abc", ""), 0u);
}

// Marker matching ignores ASCII case; a missing marker appends the fragment.
TEST(InsertBeforeAsciiCase, InsertsBeforeTheMarkerOrAppends) {
  EXPECT_EQ(insert_before_ascii_case("a</BODY>b", "</body>", "X"), "aX</BODY>b");
  EXPECT_EQ(insert_before_ascii_case("no body tag", "</body>", "X"), "no body tagX");
  // Only the first of two equal markers gets the insert.
  EXPECT_EQ(insert_before_ascii_case("</head></head>", "</head>", "S"), "S</head></head>");
}

// The single quote passes through unchanged.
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

}  // namespace
}  // namespace tolvek
