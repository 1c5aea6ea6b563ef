/*
 * Builds OneDrive graph addresses and JSON request bodies as plain strings, with nothing sent.
 * item_url and split_last both rely on util::split dropping empty pieces, so stray slashes never
 * reach an address.
 */
#include "core/cloud/onedrive/GraphAddress.h"

#include "core/cloud/UtcTime.h"
#include "utilities/Codecs.h"
#include "utilities/Util.h"

namespace KVO_Core::one_drive {

std::string encoded_path(std::string const& path) {
  std::string out;
  for (std::string const& piece : Utilities::util::split(path, '/'))
    out += "/" + Utilities::percent::encoded(piece);
  return out;
}

// Example: base B, path "docs/a", suffix "content" gives "B:/docs/a:/content"; the root with
// suffix "children" gives "B/children".
std::string item_url(std::string const& base, std::string const& path, std::string const& suffix) {
  std::string const encoded = encoded_path(path);
  // A path of only slashes encodes to "", so it addresses the root itself rather than "B:".
  if (encoded.empty()) return suffix.empty() ? base : base + "/" + suffix;
  std::string url = base + ":" + encoded;
  if (!suffix.empty()) url += ":/" + suffix;
  return url;
}

ParentAndName split_last(std::string const& path) {
  std::vector<std::string> pieces = Utilities::util::split(path, '/');
  ParentAndName out;
  // An empty or all-slash path leaves both parts empty, which callers take for the drive root.
  if (pieces.empty()) return out;
  out.name = pieces.back();
  pieces.pop_back();
  // Example: "/docs//a/" splits into "docs" and "a", so parent is "/docs" and name is "a".
  for (std::string const& piece : pieces) out.parent += "/" + piece;
  return out;
}

std::string time_json(std::int64_t seconds) {
  return "\"fileSystemInfo\":{\"lastModifiedDateTime\":" + json_text(utc_time::text_of(seconds)) +
         "}";
}

std::string folder_body(std::string const& name) {
  return "{\"name\":" + json_text(name) +
         ",\"folder\":{},\"@microsoft.graph.conflictBehavior\":\"fail\"}";
}

std::string move_body(ParentAndName const& target) {
  return "{\"name\":" + json_text(target.name) +
         ",\"parentReference\":{\"path\":" + json_text("/drive/root:" + target.parent) + "}}";
}

std::string upload_session_body(std::int64_t seconds, bool new_name) {
  return std::string("{\"item\":{\"@microsoft.graph.conflictBehavior\":\"") +
         (new_name ? "fail" : "replace") + "\"," + time_json(seconds) + "}}";
}

// LAST is inclusive: offset 0 and count 10485760 of a 25000000-byte file give "bytes
// 0-10485759/25000000".
std::string content_range(UploadPiece const& piece, std::uint64_t size) {
  return "Content-Range: bytes " + std::to_string(piece.offset) + "-" +
         std::to_string(piece.offset + piece.count - 1) + "/" + std::to_string(size);
}

}  // namespace KVO_Core::one_drive
