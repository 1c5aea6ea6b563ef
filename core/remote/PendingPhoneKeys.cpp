/*
 * Keeps one key text per phone in a file of tab-separated lines, each tied to the device id and
 * the certificate fingerprint it was kept with. `of` looks a key up, `keep` replaces the device's
 * line, and `drop` removes every line of an id. Each change reads the whole file and then rewrites
 * it durably with mode 0600, or removes it once no entries remain.
 */
#include "core/remote/PendingPhoneKeys.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "utilities/DurableWrite.h"
#include "utilities/Logging.h"
#include "utilities/Util.h"

namespace KVO_Core::pending_phone_keys {

namespace {

// One line of the file: device id, certificate fingerprint, key text.
struct Entry {
  std::string id;
  std::string cert;
  std::string key;
};

// Lines of "ID<TAB>CERTIFICATE FINGERPRINT<TAB>KEY"; others name nothing.
std::vector<Entry> read_entries(std::filesystem::path const& file) {
  std::vector<Entry> entries;
  std::ifstream in(file);
  // A missing file reads as no entries. Lines with fewer than two tabs or an empty key are
  // skipped; for example, "p1\tF\tK" gives {p1, F, K}.
  for (std::string line; std::getline(in, line);) {
    std::size_t const first = line.find('\t');
    std::size_t const second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos || second + 1 >= line.size()) continue;
    entries.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1)});
  }
  return entries;
}

bool write_entries(std::filesystem::path const& file, std::vector<Entry> const& entries) {
  try {
    // Removing the file stands for an empty list; a failed removal still returns true.
    if (entries.empty()) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      return true;
    }
    std::string text;
    for (Entry const& entry : entries)
      text += entry.id + '\t' + entry.cert + '\t' + entry.key + '\n';
    // Exceptions are logged as an Error line and reported as false.
    Utilities::FilesystemUtil::replace_file_durably(file, text, 0600);
    return true;
  } catch (std::exception const& e) {
    Utilities::log_at(Utilities::LogLevel::Error, std::string(e.what()));
    return false;
  }
}

}  // namespace

std::optional<std::string> of(std::filesystem::path const& file, Device const& device) {
  // Both the id and the certificate fingerprint must match, so a key kept under a different
  // certificate of the same id is not returned.
  for (Entry const& entry : read_entries(file))
    if (entry.id == device.id && entry.cert == device.certFingerprint) return entry.key;
  return std::nullopt;
}

bool keep(std::filesystem::path const& file, Device const& device, std::string const& key) {
  // A key is one line of text; anything else is not kept.
  if (key.find_first_of("\t\n") != std::string::npos) return false;
  std::vector<Entry> entries;
  // Earlier lines of the id go whatever their certificate, so each id has at most one entry after
  // a keep.
  for (Entry& entry : read_entries(file))
    if (entry.id != device.id) entries.push_back(std::move(entry));
  entries.push_back({device.id, device.certFingerprint, key});
  return write_entries(file, entries);
}

void drop(std::filesystem::path const& file, std::string const& id) {
  std::vector<Entry> entries = read_entries(file);
  std::size_t const before = entries.size();
  std::erase_if(entries, [&](Entry const& entry) { return entry.id == id; });
  // The file is rewritten only when something was removed; a failed write is only logged, since
  // drop returns nothing.
  if (entries.size() != before) write_entries(file, entries);
}

}  // namespace KVO_Core::pending_phone_keys
