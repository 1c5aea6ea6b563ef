#include <fstream>
#include <set>

#include "core/cloud/LocalTransfer.h"
#include "core/cloud/s3/S3Listing.h"
#include "core/cloud/s3/S3Request.h"
#include "core/cloud/s3/S3Store.h"
#include "utilities/Codecs.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::s3 {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// Bounds of one listing: a server that never ends its pages is refused, not followed forever.
constexpr std::size_t max_listed_entries = 1'000'000;
constexpr std::size_t max_listing_pages = 100'000;

[[noreturn]] void s3_refuse(char const* message_id, std::string const& what) {
  throw http::Error(FileInfoResult::unknown_error,
                    Utilities::translation::translate_utf8(message_id) + what);
}

webdav::Entry s3_folder(std::string name) { return {std::move(name), true, 0, 0}; }

std::int64_t modified_of(Headers const& headers) {
  auto const mtime = headers.find(MTIME_HEADER);
  if (mtime != headers.end()) {
    if (std::optional<std::int64_t> const seconds = metadata_seconds(mtime->second))
      return *seconds;
  }
  return header_seconds(headers, "last-modified");
}

// Notes the version of the object that an answer about it named, with the own time it gave.
void note_read(KnownTimes* times, SshAccount const& account, ObjectKey const& object,
               Headers const& headers) {
  if (!times) return;
  std::string const name = known_name(account, object);
  auto const etag = headers.find("etag");
  auto const length = headers.find("content-length");
  if (etag == headers.end() || length == headers.end()) {
    times->forget(name);
    return;
  }
  times->read(
      name, {decimal_size(length->second), etag->second, header_seconds(headers, "last-modified")},
      modified_of(headers), header_seconds(headers, "date"));
}

// Gives the listed files of the page the own times the memory knows of their versions, and
// collects their names.
void take_known_times(KnownTimes& times, SshAccount const& account, std::string const& bucket,
                      std::string const& prefix, Page& page, std::set<std::string>& shown) {
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    webdav::Entry& entry = page.entries[i];
    if (entry.is_dir) continue;
    std::string const name = known_name(account, {bucket, prefix + entry.name});
    shown.insert(name);
    entry.stat_mtime = times.listed(name, {entry.size, page.etags[i], entry.mtime});
  }
}

webdav::Entry s3_object(std::string const& key, Headers const& headers) {
  auto const length = headers.find("content-length");
  return webdav::Entry{name_of(key), false,
                       length == headers.end() ? 0 : decimal_size(length->second),
                       modified_of(headers)};
}

// A refused HEAD comes without a body that would say why: a listing of the same place has one,
// and a refused login is said as such instead of as a denied object.
[[noreturn]] void refuse_head(SshAccount const& account, ObjectKey const& object) {
  std::unique_ptr<http::Request> const request =
      request_for(account, {"GET",
                            object.bucket,
                            "",
                            {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", object.key}},
                            {}});
  std::optional<long> const status = request->perform();
  if (status && login_refusal(request->response)) fail(*request, *status);
  s3_refuse("s3_access_denied", object.bucket + "/" + object.key);
}

std::optional<Headers> head_of(SshAccount const& account, ObjectKey const& object) {
  std::unique_ptr<http::Request> const request =
      request_for(account, {"HEAD", object.bucket, object.key, {}, {}});
  request->without_body();
  Headers headers;
  request->on_header(note_header, &headers);
  std::optional<long> const status = request->perform();
  long const code = status.value_or(0);
  if (code == 404) return std::nullopt;
  if (code == 403) refuse_head(account, object);
  if (code < 200 || code > 299) fail(*request, code);
  return headers;
}

Page list_page(SshAccount const& account, std::string const& bucket, std::string const& prefix,
               std::string const& token, char const* max_keys) {
  Call call{"GET", bucket, "", {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", prefix}}, {}};
  if (!token.empty()) call.query["continuation-token"] = token;
  if (max_keys && *max_keys) call.query["max-keys"] = max_keys;
  // A listing that is not one, or that stops without saying where it goes on, would read as a
  // folder without the files it holds.
  std::optional<Page> page = page_of(answered_xml(account, call), prefix);
  if (!page) throw http::Error(FileInfoResult::unknown_error, "S3 answer is not a listing");
  if (page->truncated && page->next_token.empty())
    throw http::Error(FileInfoResult::unknown_error, "S3 listing is cut short without a token");
  return std::move(*page);
}

// The bucket and key of an object; a path that names a bucket or the root is refused before
// anything is sent, since a request without a key addresses the bucket itself.
ObjectKey object_key_at(std::string const& path) {
  ObjectKey object = object_key_of(path);
  if (object.key.empty()) s3_refuse("s3_not_an_object", path);
  return object;
}

// What stat gives; `times`, when there is one, learns of the object's own time.
std::optional<webdav::Entry> look(SshAccount const& account, std::string const& path,
                                  KnownTimes* times) {
  ObjectKey const object = object_key_of(path);
  if (object.bucket.empty()) return s3_folder("");
  std::optional<Headers> const headers = head_of(account, object);
  if (object.key.empty()) {
    if (!headers) return std::nullopt;
    return s3_folder(object.bucket);
  }
  if (headers) {
    note_read(times, account, object, *headers);
    return s3_object(object.key, *headers);
  }
  Page const page = list_page(account, object.bucket, object.key + "/", "", "1");
  if (!page.entries.empty() || page.marker) return s3_folder(name_of(object.key));
  // The marker's key lies below the prefix, so a listing that holds nothing says it is not there
  // either; only an answer of keys from elsewhere leaves the marker to be asked for.
  if (page.foreign.empty() && !page.truncated) return std::nullopt;
  if (head_of(account, {object.bucket, object.key + "/"})) return s3_folder(name_of(object.key));
  return std::nullopt;
}

}  // namespace

std::optional<webdav::Entry> S3Store::stat(SshAccount const& account,
                                           std::string const& path) const {
  return look(account, path, &times_);
}

std::optional<webdav::Entry> S3Store::stat_file(SshAccount const& account,
                                                std::string const& path) const {
  ObjectKey const object = object_key_of(path);
  if (object.key.empty()) return look(account, path, &times_);
  std::optional<Headers> const headers = head_of(account, object);
  if (!headers) return std::nullopt;
  note_read(&times_, account, object, *headers);
  return s3_object(object.key, *headers);
}

webdav::Listing S3Store::list(SshAccount const& account, std::string const& path) const {
  ObjectKey const object = object_key_of(path);
  webdav::Listing entries;
  if (object.bucket.empty()) {
    boost::property_tree::ptree const answer = answered_xml(account, {"GET", "", "", {}, {}});
    if (!answer.get_child_optional("ListAllMyBucketsResult"))
      throw http::Error(FileInfoResult::unknown_error, "S3 answer is not a listing");
    boost::property_tree::ptree const none;
    for (auto const& [tag, bucket] : answer.get_child("ListAllMyBucketsResult.Buckets", none))
      if (tag == "Bucket") entries.push_back(s3_folder(bucket.get<std::string>("Name", "")));
    return entries;
  }
  std::string const prefix = object.key.empty() ? "" : object.key + "/";
  std::set<std::string> tokens;
  std::set<std::string> shown;
  std::string token;
  SkippedNames skipped = SkippedNames::listing(Utilities::util::string_to_wstring(path),
                                               Utilities::util::string_to_wstring(account.name()));
  for (std::size_t pages = 1;; ++pages) {
    Page page = list_page(account, object.bucket, prefix, token, nullptr);
    take_known_times(times_, account, object.bucket, prefix, page, shown);
    for (std::string const& key : page.foreign) skipped.skip(key);
    append_listable(std::move(page.entries), path, entries, skipped);
    if (page.next_token.empty()) break;
    // A token seen before would start the same pages again, for ever.
    if (!tokens.insert(page.next_token).second || pages >= max_listing_pages)
      s3_refuse("s3_listing_loops", path);
    if (entries.size() > max_listed_entries) s3_refuse("s3_listing_too_long", path);
    token = std::move(page.next_token);
  }
  skipped.settle();
  entries.left_out = skipped.left_out();
  times_.folder_listed(known_name(account, {object.bucket, prefix}), shown);
  return entries;
}

void S3Store::make_directory(SshAccount const& account, std::string const& path) const {
  std::optional<webdav::Entry> const existing = look(account, path, nullptr);
  if (existing && existing->is_dir) return;
  if (existing) s3_refuse("s3_name_taken", path);
  ObjectKey const object = object_key_of(path);
  if (object.key.empty()) throw bucket_missing(object.bucket);
  send(account, {"PUT", object.bucket, object.key + "/", {}, {}});
}

void S3Store::remove(SshAccount const& account, std::string const& path) const {
  ObjectKey const object = object_key_of(path);
  std::optional<webdav::Entry> const existing = look(account, path, nullptr);
  // What is not there is said as such: a caller clearing a leftover takes it as gone.
  if (!existing)
    throw http::Error(FileInfoResult::file_not_exist,
                      Utilities::translation::translate_utf8("s3_file_missing") + path);
  if (object.key.empty()) s3_refuse("s3_file_missing", path);
  send(account,
       {"DELETE", object.bucket, existing->is_dir ? object.key + "/" : object.key, {}, {}});
  times_.forget(known_name(account, object));
}

void S3Store::move(SshAccount const& account, std::string const& from,
                   std::string const& to) const {
  ObjectKey const source = object_key_of(from);
  ObjectKey const target = object_key_of(to);
  std::optional<webdav::Entry> const existing = look(account, from, nullptr);
  if (!existing) s3_refuse("s3_file_missing", from);
  if (existing->is_dir) s3_refuse("s3_folder_not_renamable", from);
  // The copy replaces whatever is there: only a free target is taken.
  if (look(account, to, nullptr)) s3_refuse("s3_name_taken", to);
  if (target.key.empty()) s3_refuse("s3_not_an_object", to);
  std::string const copy_source =
      "/" + Utilities::percent::encoded(source.bucket) + "/" + encoded_key(source.key);
  send(account, {"PUT", target.bucket, target.key, {}, {{"x-amz-copy-source", copy_source}}});
  send(account, {"DELETE", source.bucket, source.key, {}, {}});
  times_.forget(known_name(account, source));
}

CopyResult S3Store::download(SshAccount const& account, std::string const& remote,
                             std::filesystem::path const& local) const {
  ObjectKey const object = object_key_at(remote);
  std::unique_ptr<http::Request> const request =
      request_for(account, {"GET", object.bucket, object.key, {}, {}});
  Headers headers;
  request->on_header(note_header, &headers);
  CopyResult const result =
      local_transfer::receive(*request, local, [&] { return modified_of(headers); });
  if (result == CopyResult::Done) note_read(&times_, account, object, headers);
  return result;
}

S3Store const& store() {
  static S3Store const the_store;
  return the_store;
}

}  // namespace KVO_Core::s3
