#include "core/cloud/webdav/WebdavStore.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/http/PiecedDownload.h"
#include "core/cloud/http/Request.h"
#include "core/cloud/webdav/Multistatus.h"
#include "core/run/SkippedNames.h"
#include "utilities/Codecs.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::webdav {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// A request of this store: base address checked first, then basic authentication.
struct DavRequest : http::Request {
  DavRequest(SshAccount const& account, std::string const& url, char const* method)
      : http::Request(checked(account, url), method) {
    basic_auth(account.user(), account.password());
  }

  static std::string const& checked(SshAccount const& account, std::string const& url) {
    require_allowed(account.url);
    return url;
  }
};

std::optional<long> propfind(http::Request& request, char const* depth) {
  request.header(std::string("Depth: ") + depth);
  request.header("Content-Type: application/xml; charset=utf-8");
  request.body(PROPFIND_BODY);
  return request.perform();
}

[[noreturn]] void unnamed_answer(std::string const& url) {
  throw http::Error(
      FileInfoResult::unknown_error,
      "PROPFIND answer does not name the resource asked for: " + http::loggable_url(url));
}

std::optional<Entry> stat_at(SshAccount const& account, std::string const& path,
                             bool as_directory) {
  std::string const url = url_of(account.url, path, as_directory);
  DavRequest request(account, url, "PROPFIND");
  std::optional<long> const status = propfind(request, "0");
  if (!status || *status == 404) return std::nullopt;
  if ((*status == 301 || *status == 302) && !as_directory) {
    return stat_at(account, path, true);
  }
  if (*status != 207) request.fail(*status);
  // Only the resource's own response says what is there; an answer without it is no proof of
  // absence (a two-way item would delete the other side).
  std::string const own = href_path(url);
  for (Response& response : read_multistatus(request.response)) {
    if (href_path(response.href) == own) return std::move(response.entry);
  }
  unnamed_answer(url);
}

std::mutex warned_mutex;
std::set<std::string>& warned_accounts() {
  static std::set<std::string> names;
  return names;
}
// Those whose server did not take the time at the last upload (under warned_mutex).
std::set<std::string>& unkept_accounts() {
  static std::set<std::string> names;
  return names;
}

std::size_t note_mtime_accepted(char* line, std::size_t size, std::size_t count, void* flag) {
  std::string const text = Utilities::util::lowercase(std::string(line, size * count));
  if (text.size() >= 11 && text.starts_with("x-oc-mtime:") &&
      text.find(MTIME_ACCEPTED) != std::string::npos) {
    *static_cast<bool*>(flag) = true;
  }
  return size * count;
}

[[noreturn]] void local_file_failure(std::filesystem::path const& local) {
  throw http::Error(
      FileInfoResult::unknown_error,
      Utilities::translation::translate_utf8("local_file_open_error") + local.string());
}

}  // namespace

std::string url_of(std::string const& base, std::string const& path, bool as_directory) {
  std::string url = Utilities::util::without_trailing_chars(base, '/');
  for (std::string const& piece : Utilities::util::split(path, '/')) {
    url += '/';
    url += Utilities::percent::encoded(piece);
  }
  if (as_directory) url += '/';
  return url;
}

namespace {

class WebdavStore final : public WebStore {
 public:
  std::wstring_view kind_name() const override { return L"WebDAV"; }
  // A listing and a stat read the same properties of the same answer.
  bool lists_file_times() const override { return true; }
  bool upload_answer_proves_size() const override { return true; }
  bool copies_at_once() const override { return true; }

  // None when nothing is at the path. A 207 that does not name the path itself is a failure.
  std::optional<Entry> stat(SshAccount const& account, std::string const& path) const override {
    return stat_at(account, path, false);
  }

  // Only the direct children of the folder, with plain entry names; a failure is thrown, never
  // an empty list.
  Listing list(SshAccount const& account, std::string const& folder) const override {
    std::string const url = url_of(account.url, folder, true);
    DavRequest request(account, url, "PROPFIND");
    std::optional<long> const status = propfind(request, "1");
    // No answer is no empty folder.
    if (!status) throw http::Error(FileInfoResult::unknown_error, "PROPFIND gave no answer");
    if (*status != 207) request.fail(*status);
    std::string const own = href_path(url);
    bool found_own = false;
    Listing entries;
    SkippedNames skipped =
        SkippedNames::listing(Utilities::util::string_to_wstring(folder),
                              Utilities::util::string_to_wstring(account.name()));
    for (Response& response : read_multistatus(request.response)) {
      // A response that failed (the folder's 507 when the server cut the list short, a member it
      // would not describe) leaves entries out: what is missing from the list is not gone.
      if (response.status != 0 && (response.status < 200 || response.status > 299))
        throw http::Error(FileInfoResult::unknown_error,
                          "PROPFIND answer is incomplete: HTTP " + std::to_string(response.status) +
                              " for " + http::loggable_url(response.href));
      std::string const named = href_path(response.href);
      if (named == own) {
        found_own = true;
        continue;
      }
      // Deeper entries (a server ignoring the depth) are not this folder's.
      std::size_t const slash = named.rfind('/');
      if (slash == std::string::npos || named.substr(0, slash) != own) {
        skipped.skip(named);
        continue;
      }
      if (Utilities::FilesystemUtil::one_entry_name(response.entry.name))
        entries.push_back(std::move(response.entry));
      else
        skipped.skip(response.entry.name);
    }
    // Without the folder's own response the answer is about something else: an empty or partial
    // list taken from it would pass for deletions.
    if (!found_own) unnamed_answer(url);
    skipped.settle();
    entries.left_out = skipped.left_out();
    return entries;
  }

  void make_directory(SshAccount const& account, std::string const& path) const override {
    DavRequest request(account, url_of(account.url, path, true), "MKCOL");
    std::optional<long> const status = request.perform();
    if (status == 405) {
      std::optional<Entry> const there = stat_at(account, path, false);
      if (there && there->is_dir) return;
    }
    request.expect_success(status);
  }

  void remove(SshAccount const& account, std::string const& path) const override {
    DavRequest request(account, url_of(account.url, path, false), "DELETE");
    request.expect_success(request.perform());
  }

  // Never replaces an existing target: one that is there fails the move before it is asked for,
  // and the server is told not to overwrite.
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override {
    std::string const destination = url_of(account.url, to, false);
    // Not every server honours "Overwrite: F"; a name that is taken is never given up.
    if (stat_at(account, to, false)) {
      throw http::Error(FileInfoResult::unknown_error,
                        "MOVE target exists: " + http::loggable_url(destination));
    }
    DavRequest request(account, url_of(account.url, from, false), "MOVE");
    request.header("Destination: " + destination);
    request.header("Overwrite: F");
    request.expect_success(request.perform());
  }

  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override {
    std::string const url = url_of(account.url, remote, false);
    http::Downloaded const got = http::download_file(
        [&] { return std::make_unique<DavRequest>(account, url, "GET"); }, local);
    if (got.stopped) return CopyResult::Cancelled;
    if (got.time) {
      std::error_code ignored;
      std::filesystem::last_write_time(
          local, Utilities::file_time::to_file_time(static_cast<std::time_t>(*got.time)), ignored);
    }
    return CopyResult::Done;
  }

  // One PUT: the file the pass saw is looked at right before it, a free name is claimed with
  // "If-None-Match: *".
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote, UploadCondition const& condition) const override {
    std::error_code ec;
    std::uint64_t const size = std::filesystem::file_size(local, ec);
    if (ec) local_file_failure(local);
    auto const modified = std::filesystem::last_write_time(local, ec);
    if (ec) local_file_failure(local);
    std::ifstream in(local, std::ios::binary);
    if (!in) local_file_failure(local);

    bool const new_name = condition.standing == UploadCondition::Standing::Nothing;
    if (!new_name) check_unchanged(account, remote, condition);
    DavRequest request(account, url_of(account.url, remote, false), "PUT");
    request.header("X-OC-Mtime: " + std::to_string(Utilities::file_time::to_time_t(modified)));
    if (new_name) request.header("If-None-Match: *");
    request.upload_from(in, size, 0);
    bool accepted = false;
    request.on_header(&note_mtime_accepted, &accepted);
    std::optional<long> const status = request.perform();
    if (!status) return CopyResult::Cancelled;
    if (new_name && *status == 412) refuse_changed(remote);
    request.expect_success(status);
    std::lock_guard lock(warned_mutex);
    if (accepted) unkept_accounts().erase(account.name());
    if (!accepted) {
      unkept_accounts().insert(account.name());
      if (warned_accounts().insert(account.name()).second) {
        Utilities::log_at(Utilities::LogLevel::Warning,
                          Utilities::translation::translate("webdav_time_not_kept") + L" " +
                              Utilities::util::string_to_wstring(account.name()));
      }
    }
    return CopyResult::Done;
  }
  using WebStore::upload;

  // The last upload of this process to the account found that the server keeps no time it is
  // sent.
  bool drops_times(SshAccount const& account) const override {
    std::lock_guard lock(warned_mutex);
    return unkept_accounts().contains(account.name());
  }
};

}  // namespace

std::string working_address(SshAccount const& account) {
  require_allowed(account.url);
  std::string const base = Utilities::util::without_trailing_chars(account.url, '/');
  std::vector<std::string> candidates{base};
  if (base.find("/remote.php/") == std::string::npos) {
    candidates.push_back(base + NEXTCLOUD_FILES + Utilities::percent::encoded(account.user()));
    candidates.push_back(base + NEXTCLOUD_LEGACY);
  }
  for (std::string const& candidate : candidates) {
    SshAccount probe = account;
    probe.url = candidate;
    DavRequest request(probe, candidate + "/", "PROPFIND");
    std::optional<long> const status = propfind(request, "0");
    if (status == 401) request.fail(401);
    if (status == 207) return candidate;
  }
  throw http::Error(FileInfoResult::unknown_error,
                    Utilities::translation::translate_utf8("webdav_no_dav_at_address") +
                        http::loggable_url(base));
}

WebStore const& store() {
  static WebdavStore const the_store;
  return the_store;
}

}  // namespace KVO_Core::webdav
