/*
 * Finds the entries of one list section among the file's top-level members, whatever form it was
 * written in, and reports that form through `form`, so that put_section can write the section back
 * the same way. A section may be an array of entries, an object of repeated entry keys, or an
 * object whose members are arrays. Entries of that last form are flattened in their order.
 */
#include "core/config/ListSections.h"

#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::list_sections {
namespace {

using json_read::Member;
using Utilities::LogLevel;
using Utilities::translation::translate;
using Utilities::util::string_to_wstring;

bool is_array(std::string_view value) { return value.starts_with('['); }

}  // namespace

bool is_list_section(std::wstring const& key) {
  return key == L"SshAccounts" || key == L"Devices" || key == L"Syncitems";
}

std::optional<std::vector<Member>> list_entries(std::vector<Member> const& top, wchar_t const* key,
                                                wchar_t const* entry_key, ListForm& form) {
  // This is the default for a missing or empty section and for an object holding only plain
  // members; the branches below overwrite it.
  form = ListForm::RepeatedKey;
  auto section =
      std::find_if(top.begin(), top.end(), [&](Member const& member) { return member.key == key; });
  if (section == top.end() || section->value == "\"\"") return std::vector<Member>{};
  std::string_view const value = section->value;
  if (is_array(value)) {
    form = ListForm::Array;
    return section->entries;
  }
  if (!value.starts_with('{')) {
    std::wstring shown = Utilities::util::valid_utf8(value)
                             ? string_to_wstring(std::string(value.substr(0, 60)))
                             : translate("config_bytes_not_utf8");
    Utilities::log_at(LogLevel::Error,
                      translate("config_section_not_list", {key, shown, entry_key}));
    return std::nullopt;
  }
  std::vector<Member> entries;
  for (auto const& member : section->entries) {
    // Inside an object, a member that is itself an array marks the keyed-array form, and its
    // entries join the list in place.
    if (!is_array(member.value)) {
      entries.push_back(member);
      continue;
    }
    form = ListForm::KeyedArray;
    for (auto const& entry : member.entries) entries.push_back(entry);
  }
  return entries;
}

}  // namespace KVO_Core::list_sections
