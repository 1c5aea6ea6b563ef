/*
 * Writes the restore list as text, a header line and then one line per entry with kind, time
 * count, size and the hex of location and origin, and reads it back. keep replaces the file in one
 * call and turns any exception into false. kept gives no list when the header differs or any line
 * fails to parse, so one bad line discards the whole file.
 */
#include "frontend/RestoreList.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/ConfigAccess.h"
#include "utilities/DurableWrite.h"

namespace frontend::restore_list {

namespace {

using KVO_Core::restore::Restorable;

// Paths may hold any byte but NUL; hex keeps one entry on one line whatever its name.
std::string hex(std::string const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, then low: the byte 0x2F gives "2f".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string const& text) {
  // An odd length cannot be whole byte pairs.
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto const [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // Both digits of a pair must parse; a pair such as "zz" makes the whole text fail.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

constexpr char const* HEADER = "pellimoravin-restore-list 1";

}  // namespace

std::filesystem::path file() { return config_file().parent_path() / "restore-list"; }

bool keep(std::vector<Restorable> const& entries) {
  std::string text = std::string(HEADER) + "\n";
  for (Restorable const& entry : entries)
    text += std::to_string(static_cast<int>(entry.kind)) + " " +
            std::to_string(entry.when.time_since_epoch().count()) + " " +
            std::to_string(entry.size) + " " + hex(entry.location.string()) + " " +
            hex(entry.origin.string()) + "\n";
  try {
    Utilities::FilesystemUtil::replace_file_durably(file(), text);
    return true;
  } catch (std::exception const&) {
    return false;
  }
}

std::optional<std::vector<Restorable>> kept() {
  std::ifstream in(file());
  std::string line;
  if (!std::getline(in, line) || line != HEADER) return std::nullopt;
  std::vector<Restorable> entries;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int kind = 0;
    long long when = 0;
    unsigned long long size = 0;
    std::string location, origin;
    // Only kinds 0 and 1 are accepted; any other value, or a missing field, fails the read.
    if (!(fields >> kind >> when >> size >> location >> origin) || kind < 0 || kind > 1)
      return std::nullopt;
    auto location_bytes = unhex(location);
    auto origin_bytes = unhex(origin);
    if (!location_bytes || !origin_bytes) return std::nullopt;
    Restorable entry;
    entry.kind = static_cast<Restorable::Kind>(kind);
    entry.when = KVO_Core::restore::Microseconds(std::chrono::microseconds(when));
    entry.size = size;
    entry.location = *location_bytes;
    entry.origin = *origin_bytes;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace frontend::restore_list
