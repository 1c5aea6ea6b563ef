/*
 * Turns item names into file stems, escaping characters a file name cannot take so distinct names
 * keep distinct stems, and refuses names whose stem would be too long.
 */
#include "core/config/ItemFiles.h"

#include <string_view>

#include "core/config/Config.h"
#include "utilities/FileNames.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

constexpr std::wstring_view ESCAPED = L"<>:\"/\\|?*%";

bool trailing(wchar_t c) { return c == L' ' || c == L'.'; }

std::wstring escape(wchar_t c) {
  static constexpr wchar_t HEX[] = L"0123456789ABCDEF";
  // Every escaped character is below 128, so two hex digits hold it: ':' (0x3A) gives "%3A".
  return {L'%', HEX[(c >> 4) & 0xF], HEX[c & 0xF]};
}

}  // namespace

std::filesystem::path data_dir() {
  return Utilities::to_path(Config::get_root_pathname()).parent_path();
}

std::wstring item_file_stem(std::wstring const& item_name) {
  if (item_name.empty()) return L"%";
  std::size_t plain_end = item_name.size();
  while (plain_end > 0 && trailing(item_name[plain_end - 1])) --plain_end;
  std::wstring stem;
  for (std::size_t i = 0; i < item_name.size(); ++i) {
    wchar_t const c = item_name[i];
    bool const escaped = c < 32 || ESCAPED.find(c) != std::wstring_view::npos || i >= plain_end;
    stem += escaped ? escape(c) : std::wstring(1, c);
  }
  return stem;
}

std::wstring earlier_item_file_stem(std::wstring const& item_name, std::wstring const& fallback) {
  std::wstring const stem = Utilities::file_name::sanitized(item_name);
  return stem.empty() ? fallback : stem;
}

std::optional<std::wstring> item_name_refusal(std::wstring const& item_name) {
  // Counted in bytes of the narrow form that wstring_to_string gives.
  std::size_t const bytes = Utilities::util::wstring_to_string(item_file_stem(item_name)).size();
  if (bytes <= MAX_ITEM_FILE_STEM_BYTES) return std::nullopt;
  return Utilities::translation::translate(
      "config_item_name_too_long",
      {std::to_wstring(bytes), std::to_wstring(MAX_ITEM_FILE_STEM_BYTES)});
}

}  // namespace KVO_Core
