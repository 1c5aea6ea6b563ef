/*
 * Builds the JSON arguments of Dropbox calls. Remote paths become Dropbox paths through api_path,
 * and every string value passes through json_text. The upload arguments nest: the cursor goes
 * inside the append and finish arguments, and the commit goes inside finish, so a session upload
 * commits with the same fields as a one-request upload.
 */
#include "core/cloud/dropbox/DropboxArgs.h"

#include "core/cloud/UtcTime.h"
#include "utilities/JsonString.h"
#include "utilities/Util.h"

namespace KVO_Core::dropbox {

std::string api_path(std::string const& path) {
  std::string out;
  // Each piece from split gets a leading slash, so "a/b" gives "/a/b"; when there are no pieces
  // the result is "", the root.
  for (std::string const& piece : Utilities::util::split(path, '/')) out += "/" + piece;
  return out;
}

std::string json_text(std::string const& text) { return Utilities::json::quoted_ascii(text); }

std::string path_arg(std::string const& path) {
  return "{\"path\":" + json_text(api_path(path)) + "}";
}

std::string folder_arg(std::string const& path) {
  return "{\"path\":" + json_text(api_path(path)) + ",\"autorename\":false}";
}

std::string move_arg(std::string const& from, std::string const& to) {
  return "{\"from_path\":" + json_text(api_path(from)) + ",\"to_path\":" + json_text(api_path(to)) +
         ",\"autorename\":false}";
}

std::string continue_arg(std::string const& cursor) {
  return "{\"cursor\":" + json_text(cursor) + "}";
}

std::string commit_json(std::string const& path, std::int64_t seconds, bool new_name) {
  // With new_name the mode is add without autorename, so a taken name fails rather than being
  // replaced or renamed; otherwise the mode is overwrite. client_modified carries the local time
  // as UTC text.
  return "{\"path\":" + json_text(api_path(path)) +
         (new_name ? ",\"mode\":\"add\",\"autorename\":false" : ",\"mode\":\"overwrite\"") +
         ",\"mute\":true,\"client_modified\":" + json_text(utc_time::text_of(seconds)) + "}";
}

std::string cursor_json(std::string const& session_id, std::uint64_t offset) {
  // The offset is written as a bare JSON number, the byte position of the piece being sent.
  return "{\"session_id\":" + json_text(session_id) + ",\"offset\":" + std::to_string(offset) + "}";
}

std::string append_arg(std::string const& session_id, std::uint64_t offset) {
  // close false leaves the session open for further pieces.
  return "{\"cursor\":" + cursor_json(session_id, offset) + ",\"close\":false}";
}

std::string finish_arg(std::string const& session_id, std::uint64_t offset, std::string const& path,
                       std::int64_t seconds, bool new_name) {
  // The last piece's cursor is paired with the commit, so the finish both sends the final bytes
  // and takes the name.
  return "{\"cursor\":" + cursor_json(session_id, offset) +
         ",\"commit\":" + commit_json(path, seconds, new_name) + "}";
}

}  // namespace KVO_Core::dropbox
