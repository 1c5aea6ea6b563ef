/*
 * Reads one key of a wptree section as text and converts it. Each failure is thrown as
 * std::runtime_error carrying a translated message that names the key, so value_or can turn it
 * into a refused reason. `text` is the base every reader goes through; the others add a fallback,
 * a note of the missing key, or parsing into flags and bounded numbers.
 */
#include "core/config/SectionValues.h"

#include <stdexcept>

#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::section_values {
namespace {

std::string utf8(std::wstring const& text) { return Utilities::util::wstring_to_string(text); }

}  // namespace

std::optional<std::wstring> text(boost::property_tree::wptree const& section,
                                 std::wstring const& key) {
  // find matches the key as a single name, so a dotted key is not split into a path.
  auto found = section.find(key);
  if (found == section.not_found()) return std::nullopt;
  // Children mean an object or a list with members; a leaf's data is its text.
  if (!found->second.empty())
    throw std::runtime_error(
        Utilities::translation::translate_utf8("config_not_a_text", {utf8(key)}));
  return found->second.data();
}

std::wstring required_text(boost::property_tree::wptree const& section, std::wstring const& key) {
  auto value = text(section, key);
  if (!value)
    throw std::runtime_error(
        Utilities::translation::translate_utf8("config_missing_key", {utf8(key)}));
  return *value;
}

std::wstring text_or(boost::property_tree::wptree const& section, std::wstring const& key,
                     std::wstring const& fallback) {
  auto value = text(section, key);
  return value ? *value : fallback;
}

std::wstring text_or_noted(boost::property_tree::wptree const& section, std::wstring const& key,
                           std::wstring const& fallback, std::vector<std::wstring>& missing) {
  auto value = text(section, key);
  if (value) return *value;
  missing.push_back(key);
  return fallback;
}

void log_defaulted(std::wstring const& where, std::vector<std::wstring> const& missing) {
  if (missing.empty()) return;
  std::wstring names;
  // Joins the names with ", ": missing keys a and b give "a, b".
  for (auto const& key : missing) names += (names.empty() ? L"" : L", ") + key;
  Utilities::log_at(Utilities::LogLevel::Info,
                    Utilities::translation::translate("config_keys_defaulted", {where, names}));
}

void note_refused(std::vector<std::wstring>& refused, std::exception const& error) {
  refused.push_back(Utilities::util::string_to_wstring(error.what()));
}

bool is_true(std::wstring const& value) { return value == L"true"; }

bool flag(std::wstring const& value, std::wstring const& key) {
  if (value == L"true") return true;
  if (value == L"false") return false;
  throw std::runtime_error(
      Utilities::translation::translate_utf8("config_flag_not_boolean", {utf8(key), utf8(value)}));
}

std::uint64_t number(std::wstring const& value, std::wstring const& key, std::uint64_t least,
                     std::uint64_t most) {
  // decimal_number is given `most` as its bound, so a value above it yields none and throws the
  // same error as a value below `least`.
  auto const read = Utilities::util::decimal_number(value, most);
  if (read && *read >= least) return *read;
  throw std::runtime_error(Utilities::translation::translate_utf8(
      "config_number_invalid",
      {utf8(key), utf8(value), std::to_string(least), std::to_string(most)}));
}

std::uint16_t to_uint16(std::wstring const& value, std::wstring const& key) {
  // The range check in number keeps the cast from truncating: 70000 throws instead of wrapping to
  // 4464.
  return static_cast<std::uint16_t>(number(value, key, 0, UINT16_MAX));
}

std::uint32_t to_uint32(std::wstring const& value, std::wstring const& key) {
  return static_cast<std::uint32_t>(number(value, key, 0, UINT32_MAX));
}

void append(boost::property_tree::wptree& section, std::wstring const& key,
            std::wstring const& value) {
  // push_back, not put, so an existing key is never overwritten and members stay in the order
  // written.
  section.push_back({key, boost::property_tree::wptree(value)});
}

}  // namespace KVO_Core::section_values
