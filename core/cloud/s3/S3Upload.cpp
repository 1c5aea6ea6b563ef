#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "core/cloud/LocalTransfer.h"
#include "core/cloud/UploadPieces.h"
#include "core/cloud/s3/S3Listing.h"
#include "core/cloud/s3/S3Request.h"
#include "core/cloud/s3/S3Store.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::s3 {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// Files up to this size go in one PUT; larger ones in parts of this size.
std::uint64_t s3_part_size() {
  constexpr std::uint64_t size = 16 * 1024 * 1024;
#ifdef PELLI_TEST_ENDPOINTS
  // Lets tests prove the multipart path with files of a few MiB.
  if (char const* test_size = std::getenv("PELLI_TEST_S3_PART_SIZE")) {
    std::uint64_t const parsed = std::strtoull(test_size, nullptr, 10);
    if (parsed > 0) return parsed;
  }
#endif
  return size;
}

bool status_ok(std::optional<long> const& status) {
  return status && *status >= 200 && *status <= 299;
}

// Best effort: the failure that led here is the one the caller hears of. An upload left open
// stays noted for the next pass. A store may fail an abort that meets a part still arriving
// (the one a stop cut off), so an error answer is tried again shortly; a store out of reach is
// not waited for.
void abandon_upload(SshAccount const& account, std::string const& remote,
                    std::string const& upload_id, Utilities::staging::Noted& noted) {
  constexpr std::chrono::milliseconds waits[] = {std::chrono::milliseconds(250),
                                                 std::chrono::milliseconds(1000)};
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      abort_upload(account, remote, upload_id);
      return;
    } catch (SshUnreachable const&) {
      noted.keep();
      return;
    } catch (std::exception const&) {
      if (attempt == std::size(waits)) {
        noted.keep();
        return;
      }
    }
    std::this_thread::sleep_for(waits[attempt]);
  }
}

// What the answer to a finished upload named of the object it wrote.
struct Written {
  std::string etag;
  std::int64_t answered = 0;  // the answer's Date, Unix seconds
};

// The ETag a completed multipart upload names; empty when its answer is unreadable, which leaves
// the object's time to be looked for as before.
std::string completed_etag(http::Request const& request, std::optional<long> const& status) {
  try {
    return answer_xml(request, status).get<std::string>("CompleteMultipartUploadResult.ETag", "");
  } catch (http::Error const&) {
    return {};
  }
}

// Remembers the own time that a finished upload gave the object; a time the object does not keep
// (before 1970) is left to a look.
void note_written(KnownTimes* times, SshAccount const& account, ObjectKey const& object,
                  local_transfer::Source const& source, Written const& written) {
  if (!times) return;
  std::string const name = known_name(account, object);
  if (source.mtime < 0)
    times->forget(name);
  else
    times->wrote(name, source.size, written.etag, source.mtime, written.answered);
}

// Sends the parts and completes the upload; nullopt when a stop request ended a part.
std::optional<CopyResult> send_parts(SshAccount const& account, ObjectKey const& object,
                                     std::string const& upload_id, std::ifstream& in,
                                     std::uint64_t size, Written& written) {
  std::string document = "<CompleteMultipartUpload>";
  std::vector<UploadPiece> const pieces = upload_pieces(size, s3_part_size());
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    std::string const number = std::to_string(index + 1);
    std::unique_ptr<http::Request> const request = request_for(
        account,
        {"PUT", object.bucket, object.key, {{"partNumber", number}, {"uploadId", upload_id}}, {}});
    // The stream goes on where the last part ended; the offset only counts the progress.
    request->upload_from(in, pieces[index].count, pieces[index].offset);
    Headers headers;
    request->on_header(note_header, &headers);
    std::optional<long> const status = request->perform();
    if (!status) return std::nullopt;
    if (!status_ok(status)) fail(*request, *status);
    document +=
        "<Part><PartNumber>" + number + "</PartNumber><ETag>" + headers["etag"] + "</ETag></Part>";
  }
  std::unique_ptr<http::Request> const request =
      request_for(account, {"POST", object.bucket, object.key, {{"uploadId", upload_id}}, {}});
  request->body(document + "</CompleteMultipartUpload>");
  Headers headers;
  request->on_header(note_header, &headers);
  std::optional<long> const status = request->perform();
  if (!status_ok(status)) fail(*request, status.value_or(0));
  // S3 may answer 200 and still fail the completion in the answer's body.
  if (request->response.find("<Error>") != std::string::npos) fail(*request, 200);
  written = {completed_etag(*request, status), header_seconds(headers, "date")};
  return CopyResult::Done;
}

}  // namespace

void abort_upload(SshAccount const& account, std::string const& remote,
                  std::string const& upload_id) {
  ObjectKey const object = object_key_of(remote);
  std::unique_ptr<http::Request> const request =
      request_for(account, {"DELETE", object.bucket, object.key, {{"uploadId", upload_id}}, {}});
  std::optional<long> const status = request->perform();
  if (status && *status == 404) return;
  if (!status_ok(status)) fail(*request, status.value_or(0));
}

void abort_uploads_of(SshAccount const& account, std::string const& remote) {
  ObjectKey const object = object_key_of(remote);
  if (object.key.empty()) return;
  boost::property_tree::ptree const answer = answered_xml(
      account, {"GET", object.bucket, "", {{"uploads", ""}, {"prefix", object.key}}, {}});
  if (!answer.get_child_optional("ListMultipartUploadsResult"))
    throw http::Error(FileInfoResult::unknown_error, "S3 answer is not a listing of uploads");
  boost::property_tree::ptree const none;
  for (auto const& [tag, upload] : answer.get_child("ListMultipartUploadsResult", none)) {
    if (tag != "Upload" || upload.get<std::string>("Key", "") != object.key) continue;
    std::string const id = upload.get<std::string>("UploadId", "");
    if (!id.empty()) abort_upload(account, remote, id);
  }
}

CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                  std::string const& remote, KnownTimes* times) {
  local_transfer::Source source;
  local_transfer::open_source(local, source);
  ObjectKey const object = object_key_of(remote);
  // Without a key the request would address, and a PUT create, the bucket itself.
  if (object.key.empty())
    throw http::Error(FileInfoResult::unknown_error,
                      Utilities::translation::translate_utf8("s3_not_an_object") + remote);
  std::string const mtime = std::to_string(source.mtime);

  if (source.size <= s3_part_size()) {
    std::unique_ptr<http::Request> const request =
        request_for(account, {"PUT", object.bucket, object.key, {}, {{MTIME_HEADER, mtime}}});
    request->upload_from(source.in, source.size, 0);
    Headers headers;
    request->on_header(note_header, &headers);
    std::optional<long> const status = request->perform();
    if (!status) return CopyResult::Cancelled;
    if (!status_ok(status)) fail(*request, *status);
    auto const etag = headers.find("etag");
    note_written(times, account, object, source,
                 {etag == headers.end() ? "" : etag->second, header_seconds(headers, "date")});
    return CopyResult::Done;
  }

  std::wstring const noted_path = Utilities::util::string_to_wstring(account.name() + ":" + remote);
  // Noted before the upload exists: a kill, or an answer that never came, before its id is noted
  // leaves the next pass to look for the open uploads of this key and abort them.
  std::optional<Utilities::staging::Noted> starting;
  starting.emplace(Utilities::staging::Entry{Utilities::staging::Kind::Starting, noted_path, {}},
                   true);
  std::unique_ptr<http::Request> const start = request_for(
      account, {"POST", object.bucket, object.key, {{"uploads", ""}}, {{MTIME_HEADER, mtime}}});
  std::optional<long> status;
  try {
    status = start->perform();
  } catch (...) {
    starting->keep();
    throw;
  }
  // An error answer began nothing; an answer that cannot be read may have.
  if (status && !status_ok(status)) fail(*start, *status);
  std::string upload_id;
  try {
    upload_id =
        answer_xml(*start, status).get<std::string>("InitiateMultipartUploadResult.UploadId", "");
    if (upload_id.empty())
      throw http::Error(FileInfoResult::unknown_error, "S3 named no multipart upload");
  } catch (...) {
    starting->keep();
    throw;
  }
  // Until it is completed or aborted here, a kill leaves it for the next pass to abort. Synced:
  // an open upload costs storage until someone aborts it.
  Utilities::staging::Noted noted({Utilities::staging::Kind::Upload, noted_path, upload_id}, true);
  starting.reset();
  try {
    Written written;
    if (std::optional<CopyResult> const done =
            send_parts(account, object, upload_id, source.in, source.size, written)) {
      note_written(times, account, object, source, written);
      return *done;
    }
  } catch (...) {
    abandon_upload(account, remote, upload_id, noted);
    throw;
  }
  abandon_upload(account, remote, upload_id, noted);
  return CopyResult::Cancelled;
}

}  // namespace KVO_Core::s3
