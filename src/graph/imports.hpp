#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

/// The modules a file reaches: one path text per module (native bytes unchanged), in byte order.
/// The start file is a member in the form it was passed in; every other member is a canonical
/// path (or the unresolved joined path when canonicalization failed).
using ModuleGraph = std::set<std::string>;

/// The text between the first quote character of `text` (whichever of ' and " comes first) and
/// the next occurrence of that same character, as a view into `text`; nullopt when there is no
/// quote or no closing quote. Backquotes are not quotes and no escapes are recognised.
std::optional<std::string_view> quoted_value(std::string_view text);

/// The import specifiers of a module's source, one at most per line, in line order with
/// duplicates kept: the quoted value after the first " from " of a line, or for a line that
/// begins with "import " (after trimming white space) its first quoted value. Any specifier
/// form is returned, relative or not.
std::vector<std::string> import_specifiers(std::string_view text);

}  // namespace tolvek
