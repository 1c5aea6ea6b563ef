/*
 * Turns S3 answers into listing data without sending anything. page_of walks the children of a
 * ListBucketResult in the answer's order and sorts each Contents or CommonPrefixes into one of
 * three groups: an entry, the folder's own marker, or a foreign key. Each entry gets an ETag at
 * the same index as the entry itself. The number readers give 0 or none rather than throwing, so
 * one bad field never stops a page. xml_depth_within runs over the raw text before any parser sees
 * it.
 */
#include "core/cloud/s3/S3Listing.h"

#include <cctype>
#include <charconv>

#include "core/cloud/UtcTime.h"
#include "core/run/LeftOut.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Util.h"

namespace KVO_Core::s3 {

namespace {

// Takes a copy so lowercasing leaves the caller's text alone; "TRUE" and "1" match, "yes" does
// not.
bool flag_set(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "true" || text == "1";
}

}  // namespace

std::optional<Page> page_of(boost::property_tree::ptree const& answer, std::string const& prefix) {
  auto const listing = answer.get_child_optional("ListBucketResult");
  if (!listing) return std::nullopt;
  boost::property_tree::ptree const& result = *listing;
  Page page;
  for (auto const& [tag, child] : result) {
    if (tag == "Contents") {
      // A Contents without Key gives "", which equals the empty prefix of a bucket's top and so
      // counts as the marker there.
      std::string const key = child.get<std::string>("Key", "");
      // The folder's own marker, and keys a server answered from outside the folder.
      if (key == prefix) {
        page.marker = true;
        continue;
      }
      if (!key.starts_with(prefix)) {
        page.foreign.push_back(key);
        continue;
      }
      webdav::Entry entry;
      entry.name = key.substr(prefix.size());
      // An unreadable Size or LastModified still lists the entry, with 0 in that field.
      entry.size = decimal_size(child.get<std::string>("Size", ""));
      entry.mtime = listing_time(child.get<std::string>("LastModified", ""));
      page.entries.push_back(std::move(entry));
      page.etags.push_back(child.get<std::string>("ETag", ""));
    } else if (tag == "CommonPrefixes") {
      std::string const folder = child.get<std::string>("Prefix", "");
      // A prefix no longer than the folder's own is the folder itself or lies elsewhere: with
      // prefix "a/", both "a/" and "b/" go to foreign.
      if (folder.size() <= prefix.size() || !folder.starts_with(prefix)) {
        page.foreign.push_back(folder);
        continue;
      }
      webdav::Entry entry;
      entry.name = folder.substr(prefix.size());
      // Only the delimiter that ends the folder's piece; a "//" run leaves a "/" that no name
      // may hold.
      if (entry.name.back() == '/') entry.name.pop_back();
      entry.is_dir = true;
      page.entries.push_back(std::move(entry));
      page.etags.emplace_back();
    }
  }
  boost::optional<std::string> const flag = result.get_optional<std::string>("IsTruncated");
  std::string token = result.get<std::string>("NextContinuationToken", "");
  // Stores spell the flag in more ways than one; a store that leaves it out still gives a token
  // only while more pages follow.
  page.truncated = flag ? flag_set(*flag) : !token.empty();
  // The token is kept only for a truncated page, so an empty next_token always ends the caller's
  // loop.
  if (page.truncated) page.next_token = std::move(token);
  return page;
}

void append_listable(std::vector<webdav::Entry>&& entries, std::string const& folder,
                     std::vector<webdav::Entry>& out, SkippedNames& skipped) {
  for (webdav::Entry& entry : entries) {
    // The plain-name check runs first, so a name failing both checks goes to `skipped` rather than
    // to the UTF-8 hint.
    if (!Utilities::FilesystemUtil::one_entry_name(entry.name)) {
      skipped.skip(entry.name);
      continue;
    }
    if (!Utilities::util::valid_utf8(entry.name)) {
      report_undecodable_name_skipped(Utilities::util::string_to_wstring(folder));
      continue;
    }
    out.push_back(std::move(entry));
  }
}

std::string name_of(std::string const& key) {
  // "a/b//" trims to "a/b" and gives "b"; a key without "/" is returned whole.
  std::string const trimmed = Utilities::util::without_trailing_chars(key, '/');
  std::size_t const slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<std::int64_t> metadata_seconds(std::string_view value) {
  std::int64_t seconds = 0;
  char const* const end = value.data() + value.size();
  // from_chars would take a leading "-", so "-5" is refused here before parsing.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  auto [next, error] = std::from_chars(value.data(), end, seconds);
  // A value past int64 gives result_out_of_range and so none.
  if (error != std::errc()) return std::nullopt;
  // "1700000000.25" gives 1700000000; "12." gives 12; "12abc" fails at the final check.
  if (next != end && *next == '.') {
    ++next;
    while (next != end && *next >= '0' && *next <= '9') ++next;
  }
  if (next != end) return std::nullopt;
  return seconds;
}

std::int64_t listing_time(std::string const& text) { return utc_time::seconds_of(text); }

std::uint64_t decimal_size(std::string const& text) {
  std::uint64_t size = 0;
  auto const [next, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  // "12k", "" and "-1" all give 0, since the whole text must be digits.
  return error == std::errc() && next == text.data() + text.size() ? size : 0;
}

bool xml_depth_within(std::string_view text, int limit) {
  int depth = 0;
  // Counts opening tags up and closing tags down; "<?" and "<!" are skipped and "<x/>" adds
  // nothing. A text cut off inside a tag stops the scan and passes, leaving the parser to reject
  // it.
  for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (i + 1 >= text.size()) break;
    char const next = text[i + 1];
    if (next == '?' || next == '!') continue;
    if (next == '/') {
      --depth;
      continue;
    }
    std::size_t const close = text.find('>', i);
    if (close == std::string_view::npos) break;
    if (text[close - 1] == '/') continue;  // <empty/>
    if (++depth > limit) return false;
  }
  return true;
}

}  // namespace KVO_Core::s3
