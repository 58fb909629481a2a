/*
 * Tests name_client_chunks. A three-level import chain is checked against names recomputed from
 * the rewritten texts with bundle_file_name. A table of malformed records is checked against the
 * exact error each one must produce.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/build.hpp"

namespace tolvek {
namespace {

using nlohmann::json;

// An `outputs` item as the chunk renderer reports it.
json output(std::string name, std::string text, std::vector<std::string> imports) {
  return json{{"name", std::move(name)}, {"text", std::move(text)}, {"imports", std::move(imports)}};
}

// An `entries` item: the entry's output name and its preloaded chunk names.
json entry(std::string output, std::vector<std::string> preload) {
  return json{{"output", std::move(output)}, {"preload", std::move(preload)}};
}

TEST(NameClientChunks, NamesEachFileAfterItsTextWithTheFinalNamesOfWhatItImports) {
  // entry -> chunk-a -> chunk-b: chunk-b is named first, chunk-a's text then holds chunk-b's
  // final name, and the entry's holds chunk-a's; a dynamic import is rewritten like a static one.
  const json document{
      {"outputs",
       {output("tolvek-entry-0.js", R"(import{a}from"./tolvek-chunk-A.js";import("./tolvek-chunk-A.js");a();)",
               {"tolvek-chunk-A.js"}),
        output("tolvek-chunk-A.js", R"(import{b}from"./tolvek-chunk-B.js";export const a=b;)", {"tolvek-chunk-B.js"}),
        output("tolvek-chunk-B.js", "export const b=1;", {})}},
      {"entries", {entry("tolvek-entry-0.js", {"tolvek-chunk-A.js", "tolvek-chunk-B.js"})}}};
  // One page matches the single entry, so the count check passes.
  const auto named = name_client_chunks(document, 1);
  ASSERT_TRUE(named) << named.error();

  // The expected files are built from the bottom up, the way the naming does it: B's name goes
  // into A's text, and A's name into the entry's.
  const std::string b_text = "export const b=1;";
  const std::string b = bundle_file_name(b_text);
  const std::string a_text = R"(import{b}from"./)" + b + R"(";export const a=b;)";
  const std::string a = bundle_file_name(a_text);
  // Both references to chunk A, the static import and the dynamic import("./…"), must be rewritten
  // to A's final name.
  const std::string entry_text = R"(import{a}from"./)" + a + R"(";import("./)" + a + R"(");a();)";
  const std::string entry_file = bundle_file_name(entry_text);
  const std::map<std::string, std::string> expected{{b, b_text}, {a, a_text}, {entry_file, entry_text}};
  EXPECT_EQ(named->files, expected);
  ASSERT_EQ(named->entries.size(), 1u);
  EXPECT_EQ(named->entries[0].file, entry_file);
  EXPECT_EQ(named->entries[0].bytes, entry_text.size());
  // The preload list keeps the entry's order of A then B, mapped to their final names.
  EXPECT_EQ(named->entries[0].preload, (std::vector<std::string>{a, b}));
}

TEST(NameClientChunks, RefusesRecordsItCannotNameFaithfully) {
  const json one_entry = json::array({entry("tolvek-entry-0.js", {})});
  // In the cycle case, outputs are entered in key order, and "tolvek-chunk-A.js" sorts before
  // "tolvek-entry-0.js" because 'c' comes before 'e'. So A is entered first, then B imports A
  // while A is still visiting, and the error names A.
  const struct {
    const char* why;
    json document;
    std::size_t pages;
    std::string message;
  } cases[] = {
      {"chunks that import each other would each need the other's final name first",
       {{"outputs",
         {output("tolvek-entry-0.js", "", {"tolvek-chunk-A.js"}), output("tolvek-chunk-A.js", "", {"tolvek-chunk-B.js"}),
          output("tolvek-chunk-B.js", "", {"tolvek-chunk-A.js"})}},
        {"entries", one_entry}},
       1,
       "output tolvek-chunk-A.js imports itself through other outputs"},
      {"an import of a file the record does not hold",
       {{"outputs", {output("tolvek-entry-0.js", "", {"tolvek-chunk-Z.js"})}}, {"entries", one_entry}},
       1,
       "output tolvek-chunk-Z.js is imported but was not built"},
      {"one entry per page, or the manifest would pair pages with the wrong files",
       {{"outputs", {output("tolvek-entry-0.js", "", {})}}, {"entries", one_entry}},
       2,
       "1 entries for 2 pages"},
      {"an entry whose output is missing",
       {{"outputs", json::array()}, {"entries", one_entry}},
       1,
       "entry output tolvek-entry-0.js was not built"},
      {"a preloaded chunk that is missing",
       {{"outputs", {output("tolvek-entry-0.js", "", {})}}, {"entries", {entry("tolvek-entry-0.js", {"tolvek-chunk-Q.js"})}}},
       1,
       "preloaded output tolvek-chunk-Q.js was not built"},
      {"a name given twice", {{"outputs", {output("x.js", "", {}), output("x.js", "", {})}}, {"entries", one_entry}}, 1,
       "output x.js is listed twice"},
      {"imports that are not strings",
       {{"outputs", {json{{"name", "x.js"}, {"text", ""}, {"imports", {1}}}}}, {"entries", one_entry}},
       1,
       "invalid item in field `imports`"},
  };
  // Each malformed record must fail, and with exactly its own message, so that one error cannot
  // stand in for another.
  for (const auto& c : cases) {
    const auto named = name_client_chunks(c.document, c.pages);
    ASSERT_FALSE(named) << c.why;
    EXPECT_EQ(named.error(), c.message) << c.why;
  }
}

}  // namespace
}  // namespace tolvek
