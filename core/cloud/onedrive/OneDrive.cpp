#include "core/cloud/onedrive/OneDrive.h"

#include <set>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/JsonAnswer.h"
#include "core/cloud/LocalTransfer.h"
#include "core/cloud/SameOrigin.h"
#include "core/cloud/TokenRequest.h"
#include "core/cloud/UtcTime.h"
#include "core/cloud/http/Request.h"
#include "core/cloud/oauth/Providers.h"
#include "core/cloud/onedrive/GraphAddress.h"
#include "core/run/SkippedNames.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::one_drive {

namespace {

using Tree = boost::property_tree::wptree;
using Utilities::FilesystemUtil::unknown_error;

constexpr char JSON_TYPE[] = "Content-Type: application/json; charset=utf-8";

[[noreturn]] void refuse(std::string const& text) { throw http::Error(unknown_error, text); }

std::string checked_base(SshAccount const& account) {
  return webdav::require_allowed(account.url) + "/me/drive/root";
}

Tree parsed(http::Request const& request) {
  return json_answer::parsed(request.response, "OneDrive");
}

webdav::Entry entry_of(Tree const& item) {
  webdav::Entry entry;
  entry.name = json_answer::value_of(item, "name");
  entry.is_dir = json_answer::has(item, "folder");
  entry.size = entry.is_dir ? 0 : json_answer::unsigned_of(item, "size");
  std::string time = json_answer::value_of(item, "fileSystemInfo|lastModifiedDateTime");
  if (time.empty()) time = json_answer::value_of(item, "lastModifiedDateTime");
  entry.mtime = utc_time::seconds_of(time);
  return entry;
}

std::optional<Tree> item_at(SshAccount const& account, std::string const& path,
                            std::string const& query) {
  TokenRequest call(account, item_url(checked_base(account), path, "") + query, "GET");
  auto const status = call.perform();
  if (status && *status == 404) return std::nullopt;
  call.request().expect_success(status);
  return parsed(call.request());
}

void send_json(SshAccount const& account, std::string const& url, std::string const& body) {
  TokenRequest call(account, url, "PATCH", [&](http::Request& request) {
    request.header(JSON_TYPE);
    request.body(body);
  });
  call.request().expect_success(call.perform());
}

class OneDriveStore final : public WebStore {
 public:
  std::wstring_view kind_name() const override { return L"OneDrive"; }

  // None when nothing is at the path; the drive root is always a folder.
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override {
    auto const item = item_at(account, path, ITEM_FIELDS);
    if (!item) return std::nullopt;
    webdav::Entry entry = entry_of(*item);
    if (encoded_path(path).empty()) entry.is_dir = true;
    return entry;
  }

  // Every page of the folder's children; a next page is followed only on the account's own server.
  webdav::Listing list(SshAccount const& account, std::string const& folder) const override {
    std::string const base = checked_base(account);
    std::string page = item_url(base, folder, "children") + ITEM_FIELDS;
    webdav::Listing entries;
    SkippedNames skipped =
        SkippedNames::listing(Utilities::util::string_to_wstring(folder),
                              Utilities::util::string_to_wstring(account.name()));
    std::set<std::string> followed;
    while (!page.empty()) {
      if (!webdav::address_allowed(page))
        refuse("OneDrive named an unencrypted address for the next page");
      // The bearer token goes only to the server the account names.
      if (!followed.empty() && !same_origin(page, account.url))
        refuse("OneDrive named a next page on another server: " + http::loggable_url(page));
      if (!followed.insert(page).second)
        refuse("OneDrive named a page twice: " + http::loggable_url(page));
      if (followed.size() > MAX_LISTING_PAGES)
        refuse("OneDrive listing runs past " + std::to_string(MAX_LISTING_PAGES) +
               " pages: " + folder);
      TokenRequest call(account, page, "GET");
      auto const status = call.perform();
      call.request().expect_success(status);
      Tree const answer = parsed(call.request());
      // An answer without the list is no empty folder: taking it for one would delete elsewhere.
      auto const values = answer.get_child_optional(L"value");
      if (!values) refuse("OneDrive answer holds no listing: " + folder);
      for (auto const& [key, item] : *values) {
        webdav::Entry entry = entry_of(item);
        if (Utilities::FilesystemUtil::plain_entry_name(entry.name))
          entries.push_back(std::move(entry));
        else
          skipped.skip(entry.name);
      }
      page = json_answer::value_of(answer, "@odata.nextLink");
    }
    skipped.settle();
    entries.left_out = skipped.left_out();
    return entries;
  }

  // A folder already at the path counts as made.
  void make_directory(SshAccount const& account, std::string const& path) const override {
    ParentAndName const target = split_last(path);
    std::string const base = checked_base(account);
    if (target.name.empty()) return;  // the drive root is always there
    TokenRequest call(account, item_url(base, target.parent, "children"), "POST",
                      [&](http::Request& request) {
                        request.header(JSON_TYPE);
                        request.body(folder_body(target.name));
                      });
    auto const status = call.perform();
    if (status && *status == 409) {
      auto const there = stat(account, path);
      // A folder of this name in another letter case is another local folder's place.
      if (there && there->is_dir && there->name == target.name) return;
    }
    call.request().expect_success(status);
  }

  // A folder goes with its contents; a missing item fails with file_not_exist.
  void remove(SshAccount const& account, std::string const& path) const override {
    // "" and "/" name the whole drive, never one item to delete.
    if (encoded_path(path).empty()) refuse("OneDrive will not remove the drive's root");
    TokenRequest call(account, item_url(checked_base(account), path, ""), "DELETE");
    auto const status = call.perform();
    call.request().expect_success(status);
  }

  // Never replaces anything at `to` (in any letter case): that fails before a change.
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    std::string const base = checked_base(account);
    if (stat(account, to))
      refuse(Utilities::translation::translate_utf8("one_drive_name_taken") + to);
    send_json(account, item_url(base, from, "") + "?@microsoft.graph.conflictBehavior=fail",
              move_body(split_last(to)));
  }

  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    auto const item = item_at(account, remote, "");
    if (!item) refuse(Utilities::translation::translate_utf8("one_drive_file_missing") + remote);
    std::string const address = json_answer::value_of(*item, "@microsoft.graph.downloadUrl");
    if (address.empty() || !webdav::address_allowed(address))
      refuse("OneDrive named no place for the download");
    http::Request request(address, "GET");
    return local_transfer::receive(request, local, [&] { return entry_of(*item).mtime; });
  }

  // Files above 0 bytes go up in pieces of PIECE_SIZE through one upload session, which the
  // service commits only with the last piece. A free name is claimed by the session itself
  // ("fail" when taken); a file the pass saw is looked at right before the last piece.
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote, UploadCondition const& condition) const override {
    bool const new_name = condition.standing == UploadCondition::Standing::Nothing;
    local_transfer::Source source;
    local_transfer::open_source(local, source);
    std::string const base = checked_base(account);
    // OneDrive ignores the letter case of names: writing "A.txt" would replace "a.txt", another
    // local file's copy.
    auto const there = stat(account, remote);
    if (there && there->name != split_last(remote).name)
      refuse(Utilities::translation::translate_utf8("one_drive_name_taken") + remote);
    // The look made for the letter case is the one right before an empty file's one request.
    if (!keeps(condition, there)) refuse_changed(remote);
    if (source.size == 0) {
      {
        TokenRequest call(account, item_url(base, remote, "content"), "PUT",
                          [](http::Request& request) {
                            request.header("Content-Type: application/octet-stream");
                            request.body("");
                          });
        auto const status = call.perform();
        call.request().expect_success(status);
      }
      send_json(account, item_url(base, remote, ""), "{" + time_json(source.mtime) + "}");
      return CopyResult::Done;
    }
    std::string address;
    {
      TokenRequest call(account, item_url(base, remote, "createUploadSession"), "POST",
                        [&](http::Request& request) {
                          request.header(JSON_TYPE);
                          request.body(upload_session_body(source.mtime, new_name));
                        });
      auto const status = call.perform();
      call.request().expect_success(status);
      address = json_answer::value_of(parsed(call.request()), "uploadUrl");
    }
    if (address.empty() || !webdav::address_allowed(address))
      refuse("OneDrive named no place for the upload");
    for (UploadPiece const& piece : upload_pieces(source.size, PIECE_SIZE)) {
      bool const last = piece.offset + piece.count == source.size;
      if (last && !new_name) check_unchanged(account, remote, condition);
      http::Request request(address, "PUT");
      request.header(content_range(piece, source.size));
      request.upload_from(source.in, piece.count, piece.offset);
      auto const status = request.perform();
      if (!status) return CopyResult::Cancelled;
      if (last && new_name && *status == 409) refuse_changed(remote);
      request.expect_success(status);
      // 202 asks for more: after the last piece it means the file was not made.
      if (piece.offset + piece.count == source.size && *status == 202)
        refuse("OneDrive did not take the whole file: " + remote);
    }
    return CopyResult::Done;
  }
  using WebStore::upload;

  // OneDrive refuses a backslash in a name.
  bool backslash_in_names() const override { return false; }

  oauth::Provider const* oauth_provider() const override { return &oauth::microsoft(); }
};

}  // namespace

WebStore const& store() {
  static OneDriveStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::one_drive
