#include "core/cloud/gdrive/GoogleDrive.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/JsonAnswer.h"
#include "core/cloud/LocalTransfer.h"
#include "core/cloud/SameOrigin.h"
#include "core/cloud/TokenRequest.h"
#include "core/cloud/UtcTime.h"
#include "core/cloud/gdrive/DriveText.h"
#include "core/cloud/http/Request.h"
#include "core/cloud/oauth/Providers.h"
#include "core/run/SkippedNames.h"
#include "utilities/Codecs.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::google_drive {

namespace {

using Utilities::FilesystemUtil::unknown_error;
using Tree = boost::property_tree::wptree;

constexpr char const* FIELDS = "id,name,mimeType,size,modifiedTime";
constexpr char const* FOLDER_TYPE = "application/vnd.google-apps.folder";
constexpr std::string_view GOOGLE_TYPE_PREFIX = "application/vnd.google-apps.";
constexpr char const* JSON_HEADER = "Content-Type: application/json; charset=utf-8";
// A listing that pages on past this many pages is a server fault, not a folder.
constexpr int MAX_PAGES = 100000;

struct Node {
  std::string id;
  std::string mimeType;
  std::string name;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// A path's parent folder id, its last name and what stands under that name, if anything.
struct ParentAndName {
  std::string parent_id;
  std::string name;
  std::optional<Node> node;
};

// A folder's id with the refresh token it was found with: after a new login under the same
// account name, ids of the other identity's folders must not be used.
struct CachedFolder {
  std::string refresh_token;
  std::string id;
};

std::mutex folder_mutex;
std::map<std::string, CachedFolder> folder_ids;

std::string fixed(char const* id, std::string const& path) {
  return Utilities::translation::translate_utf8(id) + path;
}

std::vector<std::string> pieces_of(std::string const& path) {
  return Utilities::util::split(path, '/');
}

std::string joined(std::vector<std::string> const& pieces, std::size_t n) {
  std::string path;
  for (std::size_t i = 0; i < n; ++i) path += "/" + pieces[i];
  return path;
}

std::string cache_key(SshAccount const& account, std::string const& path) {
  return account.name() + "\n" + path;
}

void remember_folder(SshAccount const& account, std::string const& path, std::string const& id) {
  std::lock_guard lock(folder_mutex);
  folder_ids.insert_or_assign(cache_key(account, path), CachedFolder{account.password(), id});
}

Tree answer_of(http::Request& request, std::optional<long> status) {
  request.expect_success(status);
  return json_answer::parsed(request.response, "Google Drive");
}

Node node_of(Tree const& element) {
  Node node;
  if (!json_answer::has(element, "id"))
    throw http::Error(unknown_error, "Google Drive named no id");
  node.id = json_answer::value_of(element, "id");
  node.mimeType = json_answer::value_of(element, "mimeType");
  node.name = json_answer::value_of(element, "name");
  node.is_folder = node.mimeType == FOLDER_TYPE;
  node.size = json_answer::unsigned_of(element, "size");
  node.mtime = utc_time::seconds_of(json_answer::value_of(element, "modifiedTime"));
  return node;
}

std::vector<Node> children(SshAccount const& account, std::string const& parent_id,
                           std::string const& name) {
  std::string q = query_text(parent_id) + " in parents and trashed = false";
  if (!name.empty()) q += " and name = " + query_text(name);
  std::string const base =
      "?spaces=drive&pageSize=1000&fields=" +
      Utilities::percent::encoded("nextPageToken,files(id,name,mimeType,size,modifiedTime)") +
      "&q=" + Utilities::percent::encoded(q);
  std::vector<Node> nodes;
  std::set<std::string> seen_tokens;
  std::string page_token;
  for (int page = 0;; ++page) {
    if (page == MAX_PAGES) throw http::Error(unknown_error, "Google Drive listing does not end");
    std::string suffix = base;
    if (!page_token.empty()) suffix += "&pageToken=" + Utilities::percent::encoded(page_token);
    auto const url = files_url(account, suffix, false);
    TokenRequest call(account, url, "GET");
    auto const status = call.perform();
    auto const answer = answer_of(call.request(), status);
    // A page without the list is no empty one: the folder would pass for one without those
    // files, and a two-way item would delete them elsewhere.
    auto const files = answer.get_child_optional(L"files");
    if (!files) throw http::Error(unknown_error, "Google Drive answer holds no listing");
    for (auto const& [key, element] : *files) {
      auto node = node_of(element);
      if (node.is_folder || !node.mimeType.starts_with(GOOGLE_TYPE_PREFIX)) {
        nodes.push_back(std::move(node));
      }
    }
    page_token = json_answer::value_of(answer, "nextPageToken");
    if (page_token.empty()) return nodes;
    // A token handed out before would page round in a circle.
    if (!seen_tokens.insert(page_token).second) {
      throw http::Error(unknown_error, "Google Drive listing does not end");
    }
  }
}

std::optional<Node> child(SshAccount const& account, std::string const& parent_id,
                          std::string const& name) {
  auto nodes = children(account, parent_id, name);
  if (nodes.empty()) return std::nullopt;
  return std::move(nodes.front());
}

std::optional<std::string> folder_id(SshAccount const& account,
                                     std::vector<std::string> const& pieces, std::size_t n) {
  if (n == 0) return std::string("root");
  auto const path = joined(pieces, n);
  {
    std::lock_guard lock(folder_mutex);
    auto found = folder_ids.find(cache_key(account, path));
    if (found != folder_ids.end() && found->second.refresh_token == account.password()) {
      return found->second.id;
    }
  }
  auto parent = folder_id(account, pieces, n - 1);
  if (!parent) return std::nullopt;
  auto node = child(account, *parent, pieces[n - 1]);
  if (!node || !node->is_folder) return std::nullopt;
  remember_folder(account, path, node->id);
  return node->id;
}

std::optional<ParentAndName> parent_and_name_of(SshAccount const& account,
                                                std::string const& path) {
  auto const pieces = pieces_of(path);
  if (pieces.empty()) return std::nullopt;
  auto parent = folder_id(account, pieces, pieces.size() - 1);
  if (!parent) return std::nullopt;
  return ParentAndName{*parent, pieces.back(), child(account, *parent, pieces.back())};
}

ParentAndName existing_parent(SshAccount const& account, std::string const& path) {
  auto at = parent_and_name_of(account, path);
  if (!at) throw http::Error(unknown_error, fixed("google_drive_folder_missing", path));
  return std::move(*at);
}

Node existing(SshAccount const& account, std::string const& path) {
  auto at = existing_parent(account, path);
  if (!at.node) throw http::Error(unknown_error, fixed("google_drive_file_missing", path));
  return std::move(*at.node);
}

void change(SshAccount const& account, std::string const& file_id, std::string const& query,
            std::string const& body) {
  auto const url = files_url(account, "/" + Utilities::percent::encoded(file_id) + query, false);
  TokenRequest call(account, url, "PATCH", [&](http::Request& request) {
    request.header(JSON_HEADER);
    request.body(body);
  });
  auto const status = call.perform();
  call.request().expect_success(status);
}

void forget_all_folders() {
  std::lock_guard lock(folder_mutex);
  folder_ids.clear();
}

// The upload address may carry only this account's origin: the file's content goes there
// without further checks.
bool upload_address_acceptable(SshAccount const& account, std::string const& location) {
  return !location.empty() && webdav::address_allowed(location) &&
         same_origin(location, account.url);
}

class GoogleDriveStore final : public WebStore {
 public:
  std::wstring_view kind_name() const override { return L"Google Drive"; }

  // None when nothing (or only a native Google document) is at the path; the root for "" and "/".
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    if (pieces_of(path).empty()) return webdav::Entry{"", true, 0, 0};
    auto at = parent_and_name_of(account, path);
    if (!at || !at->node) return std::nullopt;
    auto const& node = *at->node;
    return webdav::Entry{node.name, node.is_folder, node.size, node.mtime};
  }

  // The folder's entries with plain names, in the Drive's order.
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    auto const pieces = pieces_of(folder);
    auto id = folder_id(account, pieces, pieces.size());
    if (!id) throw http::Error(unknown_error, fixed("google_drive_folder_missing", folder));
    webdav::Listing entries;
    SkippedNames skipped =
        SkippedNames::listing(Utilities::util::string_to_wstring(folder),
                              Utilities::util::string_to_wstring(account.name()));
    // A Drive name may hold a backslash; a "/" would split it into two on this side.
    for (auto& node : children(account, *id, "")) {
      if (!Utilities::FilesystemUtil::one_entry_name(node.name)) {
        skipped.skip(node.name);
        continue;
      }
      entries.push_back(webdav::Entry{std::move(node.name), node.is_folder, node.size, node.mtime});
    }
    skipped.settle();
    entries.left_out = skipped.left_out();
    return entries;
  }

  // A folder already there counts as done; a file of that name is "google_drive_name_taken".
  void make_directory(SshAccount const& account, std::string const& path) const override {
    auto at = existing_parent(account, path);
    if (at.node) {
      if (at.node->is_folder) return;
      throw http::Error(unknown_error, fixed("google_drive_name_taken", path));
    }
    auto const url = files_url(account, "?fields=" + Utilities::percent::encoded(FIELDS), false);
    std::string const body = "{\"name\":" + json_text(at.name) +
                             ",\"mimeType\":" + json_text(FOLDER_TYPE) + ",\"parents\":[" +
                             json_text(at.parent_id) + "]}";
    TokenRequest call(account, url, "POST", [&](http::Request& request) {
      request.header(JSON_HEADER);
      request.body(body);
    });
    auto const status = call.perform();
    auto const node = node_of(answer_of(call.request(), status));
    auto const pieces = pieces_of(path);
    remember_folder(account, joined(pieces, pieces.size()), node.id);
  }

  // Moves the file or folder to the Drive's trash.
  void remove(SshAccount const& account, std::string const& path) const override {
    auto const node = existing(account, path);
    change(account, node.id, "", "{\"trashed\":true}");
    forget_all_folders();
  }

  // Renames and moves between folders; never replaces what is at `to`.
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    auto source = existing_parent(account, from);
    auto target = existing_parent(account, to);
    if (!source.node) throw http::Error(unknown_error, fixed("google_drive_file_missing", from));
    if (target.node) throw http::Error(unknown_error, fixed("google_drive_name_taken", to));
    std::string query;
    if (source.parent_id != target.parent_id) {
      query = "?addParents=" + Utilities::percent::encoded(target.parent_id) +
              "&removeParents=" + Utilities::percent::encoded(source.parent_id);
    }
    change(account, source.node->id, query, "{\"name\":" + json_text(target.name) + "}");
    forget_all_folders();
  }

  // Done, or Cancelled when a stop request ended the transfer (the partial file stays).
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    auto const node = existing(account, remote);
    auto const url =
        files_url(account, "/" + Utilities::percent::encoded(node.id) + "?alt=media", false);
    return local_transfer::receive(account, url, {}, local, [&] { return node.mtime; });
  }

  // Sends the file with its modification time in one piece of a resumable upload; Done or
  // Cancelled. Nothing is committed by a failed or cut transfer. A file the pass saw is looked at
  // right before the piece that commits it; a name found free must still be free when the upload
  // begins.
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote, UploadCondition const& condition) const override {
    local_transfer::Source source;
    local_transfer::open_source(local, source);
    auto const at = existing_parent(account, remote);
    if (condition.standing == UploadCondition::Standing::Nothing && at.node) refuse_changed(remote);
    // Content sent to a folder's id would not land in a file of that name.
    if (at.node && at.node->is_folder) {
      throw http::Error(unknown_error, fixed("google_drive_name_taken", remote));
    }
    auto const time = json_text(utc_time::text_of(source.mtime));
    std::string metadata = "{\"modifiedTime\":" + time;
    if (!at.node) {
      metadata +=
          ",\"name\":" + json_text(at.name) + ",\"parents\":[" + json_text(at.parent_id) + "]";
    }
    metadata += "}";

    http::Headers answer;
    {
      std::string suffix = "?uploadType=resumable";
      if (at.node) suffix = "/" + Utilities::percent::encoded(at.node->id) + suffix;
      auto const url = files_url(account, suffix, true);
      TokenRequest start(account, url, at.node ? "PATCH" : "POST", [&](http::Request& request) {
        request.header(JSON_HEADER);
        request.header("X-Upload-Content-Length: " + std::to_string(source.size));
        request.body(metadata);
        answer.clear();
        request.on_header(http::note_header, &answer);
      });
      auto const status = start.perform();
      start.request().expect_success(status);
    }
    std::string const& location = answer["location"];
    if (!upload_address_acceptable(account, location)) {
      throw http::Error(unknown_error, "Google Drive named no place for the upload");
    }
    if (condition.standing == UploadCondition::Standing::File)
      check_unchanged(account, remote, condition);
    http::Request put(location, "PUT");
    put.upload_from(source.in, source.size, 0);
    auto const status = put.perform();
    if (!status) return CopyResult::Cancelled;
    // The failure names the address without its query, which holds the upload's id.
    put.expect_success(status);
    return CopyResult::Done;
  }
  using WebStore::upload;

  // Forgets every cached folder id, so that folders another client changed meanwhile are looked
  // up again.
  void pass_starts() const override { forget_all_folders(); }

  oauth::Provider const* oauth_provider() const override { return &oauth::google(); }
};

}  // namespace

WebStore const& store() {
  static GoogleDriveStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::google_drive
