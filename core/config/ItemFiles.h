// Names of the per-item files kept beside the configuration (sync state, status): one stem per
// item name, never shared by two names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace KVO_Core {

// The folder that holds the configuration file: the data folder of the whole system.
std::filesystem::path data_dir();

// The most bytes a stem may take: the longest name made of it (".staging.lock", temporary
// copies) must stay within a file name's 255 bytes.
inline constexpr std::size_t MAX_ITEM_FILE_STEM_BYTES = 200;

// The stem of every file of the item name: the name itself where it is a plain file name, else
// with '%', < > : " / \ | ? *, control characters and trailing blanks and dots written as "%XX"
// (hex of the character); "%" for the empty name. Two names never give the same stem.
std::wstring item_file_stem(std::wstring const& item_name);
// The stem earlier versions gave: the name with those characters as '_' and without trailing
// blanks and dots, `fallback` when that leaves nothing. Many names share one.
std::wstring earlier_item_file_stem(std::wstring const& item_name, std::wstring const& fallback);
// Why no files can be made for the name (translated; its stem is too long); none when they can.
std::optional<std::wstring> item_name_refusal(std::wstring const& item_name);

}  // namespace KVO_Core
