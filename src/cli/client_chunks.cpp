/*
 * Turns the split-chunk renderer's JSON record into content-named files. The record holds an
 * `outputs` array of name, text and imports objects, plus one `entries` object per page. Each
 * output is named only after everything it imports: its text gets those imports' final names
 * written in, and the rewritten text is hashed into its own name. A visiting map refuses import
 * cycles. Entries are then resolved in document order to their final file, its byte size and its
 * preloaded chunk names.
 */
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "cli/build.hpp"
#include "server/node/renderer_record.hpp"

namespace tolvek {
namespace {

using nlohmann::json;

// The array of strings `key` of `object`, which must be present.
std::expected<std::vector<std::string>, std::string> string_list(const json& object, std::string_view key) {
  // The key must be present and hold an array, and every item in it must be a string, or the whole
  // field is refused.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) {
    return std::unexpected(fmt::format("missing or invalid field `{}`", key));
  }
  std::vector<std::string> list;
  for (const json& item : *found) {
    if (!item.is_string()) return std::unexpected(fmt::format("invalid item in field `{}`", key));
    list.push_back(item.get<std::string>());
  }
  return list;
}

// An error from optional_string_field is passed on as it is, and an absent field is refused here
// as missing.
std::expected<std::string, std::string> string_of(const json& object, std::string_view key) {
  auto value = optional_string_field(object, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(fmt::format("missing field `{}`", key));
  return std::move(**value);
}

// `text` with every "./<from>" replaced by "./<to>".
std::string replace_reference(std::string text, const std::string& from, const std::string& to) {
  // Only relative specifiers such as "./tolvek-chunk-A.js" are matched, so a bare name elsewhere
  // in the text is left alone.
  const std::string needle = "./" + from;
  const std::string replacement = "./" + to;
  // The search resumes after the inserted replacement, so text just written is never scanned again
  // and the loop always ends.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
  return text;
}

// An output as the renderer built it: its text still uses the temporary names of the outputs
// listed in imports.
struct RawOutput {
  std::string text;
  std::vector<std::string> imports;
};

}  // namespace

std::expected<NamedClientChunks, std::string> name_client_chunks(const json& document, std::size_t pages) {
  const auto outputs = document.find("outputs");
  const auto entries = document.find("entries");
  if (outputs == document.end() || !outputs->is_array()) return std::unexpected(std::string("missing field `outputs`"));
  if (entries == document.end() || !entries->is_array()) return std::unexpected(std::string("missing field `entries`"));
  // The caller pairs entries[i] with pages[i], so the counts must match. For example, 1 entry for
  // 2 pages is refused.
  if (entries->size() != pages) {
    return std::unexpected(fmt::format("{} entries for {} pages", entries->size(), pages));
  }
  std::map<std::string, RawOutput> raw;
  for (const json& output : *outputs) {
    if (!output.is_object()) return std::unexpected(std::string("an output is not an object"));
    auto name = string_of(output, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto text = string_of(output, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    auto imports = string_list(output, "imports");
    if (!imports) return std::unexpected(std::move(imports.error()));
    // A name given twice is refused, because the second output could not be told apart from the
    // first when it is imported.
    if (!raw.emplace(*name, RawOutput{std::move(*text), std::move(*imports)}).second) {
      return std::unexpected(fmt::format("output {} is listed twice", *name));
    }
  }

  // An output's name is taken from its final text, which holds the final names of the outputs
  // it imports: those are named first. Chunks only import what more pages share, so the
  // imports form no cycle; one that does is refused rather than named wrongly.
  NamedClientChunks named;
  std::map<std::string, std::string> final_names;
  std::map<std::string, bool> visiting;
  std::string failure;
  // Returns false with `failure` set on the first problem. Otherwise it records the output's final
  // name and file, first recursing into its imports.
  const std::function<bool(const std::string&)> name_of = [&](const std::string& name) -> bool {
    // Memoized, so an output imported by several others is named and stored only once.
    if (final_names.contains(name)) return true;
    const auto found = raw.find(name);
    if (found == raw.end()) {
      failure = fmt::format("output {} is imported but was not built", name);
      return false;
    }
    // visiting is true only while the output's imports are being named, so reaching it again means
    // the imports loop back to it.
    if (visiting[name]) {
      failure = fmt::format("output {} imports itself through other outputs", name);
      return false;
    }
    visiting[name] = true;
    std::string text = found->second.text;
    for (const std::string& imported : found->second.imports) {
      if (!name_of(imported)) return false;
      // The recursive call has just put the imported name into final_names, so at() finds it.
      text = replace_reference(std::move(text), imported, final_names.at(imported));
    }
    visiting[name] = false;
    // The name hashes the rewritten text, so a change in any imported chunk also changes the name
    // of every output that imports it.
    const std::string file = bundle_file_name(text);
    final_names.emplace(name, file);
    // Two outputs whose final texts are equal get the same name, and emplace keeps one file with
    // that same text.
    named.files.emplace(file, std::move(text));
    return true;
  };
  // Outputs are entered in key order, and the resulting names do not depend on that order because
  // they come from content alone.
  for (const auto& [name, output] : raw) {
    if (!name_of(name)) return std::unexpected(failure);
  }
  for (const json& entry : *entries) {
    if (!entry.is_object()) return std::unexpected(std::string("an entry is not an object"));
    auto output = string_of(entry, "output");
    if (!output) return std::unexpected(std::move(output.error()));
    auto preload = string_list(entry, "preload");
    if (!preload) return std::unexpected(std::move(preload.error()));
    const auto file = final_names.find(*output);
    if (file == final_names.end()) return std::unexpected(fmt::format("entry output {} was not built", *output));
    // bytes is the size of the final text, which is what gets written to the file.
    NamedClientEntry named_entry{file->second, named.files.at(file->second).size(), {}};
    for (const std::string& chunk : *preload) {
      const auto chunk_file = final_names.find(chunk);
      if (chunk_file == final_names.end()) return std::unexpected(fmt::format("preloaded output {} was not built", chunk));
      // Preloaded chunks keep the entry's order and are given as final names.
      named_entry.preload.push_back(chunk_file->second);
    }
    named.entries.push_back(std::move(named_entry));
  }
  return named;
}

}  // namespace tolvek
