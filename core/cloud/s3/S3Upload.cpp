#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/cloud/LocalTransfer.h"
#include "core/cloud/UploadPieces.h"
#include "core/cloud/s3/S3Listing.h"
#include "core/cloud/s3/S3Request.h"
#include "core/cloud/s3/S3Store.h"
#include "core/run/RunContext.h"
#include "core/run/TransferLimit.h"
#include "platform/FileDescriptor.h"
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

// One the store no longer knows counts as aborted.
void abort_one(SshAccount const& account, std::string const& remote, std::string const& upload_id) {
  ObjectKey const object = object_key_of(remote);
  std::unique_ptr<http::Request> const request =
      request_for(account, {"DELETE", object.bucket, object.key, {{"uploadId", upload_id}}, {}});
  std::optional<long> const status = request->perform();
  if (status && *status == 404) return;
  if (!status_ok(status)) fail(*request, status.value_or(0));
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
      abort_one(account, remote, upload_id);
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

// Parts on the way at once: the store takes each on a connection of its own.
constexpr unsigned PARTS_AT_ONCE = 4;

// The parts of one upload, sent by the calling thread and a few more at once, each thread
// reading its parts from a stream of its own on the one file the upload opened. The calling
// thread sees a stop request at once; the others when it tells them.
class PartSender {
 public:
  PartSender(SshAccount const& account, ObjectKey const& object, std::string const& upload_id,
             std::string const& file, std::uint64_t size)
      : account_(account),
        object_(object),
        upload_id_(upload_id),
        file_(file),
        pieces_(upload_pieces(size, s3_part_size())),
        etags_(pieces_.size()) {}

  ~PartSender() {
    abandon_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  PartSender(PartSender const&) = delete;
  PartSender& operator=(PartSender const&) = delete;

  // The ETags of the parts in order; none when a stop request ended a part. A failed part is
  // thrown once every part under way has ended.
  std::optional<std::vector<std::string>> send() {
    // Each thread paces its own transfer: a rate limit holds only for one at a time.
    std::size_t const senders = transfer_limit::bytes_per_second() != 0
                                    ? 1
                                    : std::min<std::size_t>(PARTS_AT_ONCE, pieces_.size());
    for (std::size_t k = 1; k < senders; ++k) {
      try {
        threads_.emplace_back([this] {
          {
            RunContext::StopOverride const stop(abandon_);
            work();
          }
          std::lock_guard lock(mutex_);
          ++finished_;
        });
      } catch (std::exception const&) {
        break;  // the threads there are send the parts
      }
    }
    work();
    while (!helpers_done()) {
      if (RunContext::stopping()) abandon_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& thread : threads_) thread.join();
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) return std::nullopt;
    return etags_;
  }

 private:
  bool helpers_done() {
    std::lock_guard lock(mutex_);
    return finished_ == threads_.size();
  }

  void work() {
    try {
      std::ifstream in(file_, std::ios::binary);
      if (!in.is_open())
        throw http::Error(FileInfoResult::unknown_error,
                          Utilities::translation::translate_utf8("local_file_open_error") + file_);
      for (std::size_t index = next_++; index < pieces_.size() && !abandon_; index = next_++) {
        if (!send_part(in, index)) {
          std::lock_guard lock(mutex_);
          stopped_ = true;
          abandon_ = true;
        }
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      abandon_ = true;
    }
  }

  // False when a stop request ended it.
  bool send_part(std::ifstream& in, std::size_t index) {
    UploadPiece const& piece = pieces_[index];
    in.clear();
    in.seekg(static_cast<std::streamoff>(piece.offset));
    if (!in)
      throw http::Error(FileInfoResult::unknown_error,
                        Utilities::translation::translate_utf8("local_file_open_error") + file_);
    std::unique_ptr<http::Request> const request = request_for(
        account_, {"PUT",
                   object_.bucket,
                   object_.key,
                   {{"partNumber", std::to_string(index + 1)}, {"uploadId", upload_id_}},
                   {}});
    request->upload_from(in, piece.count, piece.offset);
    request->share_progress(sent_);
    Headers headers;
    request->on_header(note_header, &headers);
    std::optional<long> const status = request->perform();
    if (!status) return false;
    if (!status_ok(status)) fail(*request, *status);
    etags_[index] = headers["etag"];
    return true;
  }

  SshAccount const& account_;
  ObjectKey const& object_;
  std::string const& upload_id_;
  std::string const file_;
  std::vector<UploadPiece> const pieces_;
  std::vector<std::string> etags_;  // each written by the one thread that sent its part
  std::atomic<std::size_t> next_{0};
  http::Request::SharedProgress sent_;
  std::atomic<bool> abandon_{false};
  std::mutex mutex_;
  std::size_t finished_ = 0;  // helper threads done
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// Sends the parts and completes the upload; nullopt when a stop request ended a part. `file`
// names the open file the parts are read from. `before_commit` runs right before the completion,
// which claims a free name only while it is free where `new_name` says so.
std::optional<CopyResult> send_parts(SshAccount const& account, ObjectKey const& object,
                                     std::string const& upload_id, std::string const& file,
                                     std::uint64_t size, Written& written, bool new_name,
                                     std::function<void()> const& before_commit) {
  std::optional<std::vector<std::string>> const etags =
      PartSender(account, object, upload_id, file, size).send();
  if (!etags) return std::nullopt;
  before_commit();
  std::string document = "<CompleteMultipartUpload>";
  for (std::size_t index = 0; index < etags->size(); ++index)
    document += "<Part><PartNumber>" + std::to_string(index + 1) + "</PartNumber><ETag>" +
                (*etags)[index] + "</ETag></Part>";
  Headers sent;
  if (new_name) sent = {{"if-none-match", "*"}};
  std::unique_ptr<http::Request> const request = request_for(
      account, {"POST", object.bucket, object.key, {{"uploadId", upload_id}}, std::move(sent)});
  request->body(document + "</CompleteMultipartUpload>");
  Headers headers;
  request->on_header(note_header, &headers);
  std::optional<long> const status = request->perform();
  if (new_name && status == 412) WebStore::refuse_changed(object.key);
  if (!status_ok(status)) fail(*request, status.value_or(0));
  // S3 may answer 200 and still fail the completion in the answer's body.
  if (request->response.find("<Error>") != std::string::npos) fail(*request, 200);
  written = {completed_etag(*request, status), header_seconds(headers, "date")};
  return CopyResult::Done;
}

// The one PUT of a file no larger than a part.
CopyResult put_whole_object(SshAccount const& account, ObjectKey const& object,
                            local_transfer::Source& source, std::string const& mtime,
                            KnownTimes* times, bool new_name) {
  Headers sent{{MTIME_HEADER, mtime}};
  if (new_name) sent["if-none-match"] = "*";
  std::unique_ptr<http::Request> const request =
      request_for(account, {"PUT", object.bucket, object.key, {}, std::move(sent)});
  request->upload_from(source.in, source.size, 0);
  Headers headers;
  request->on_header(note_header, &headers);
  std::optional<long> const status = request->perform();
  if (!status) return CopyResult::Cancelled;
  if (new_name && *status == 412) WebStore::refuse_changed(object.key);
  if (!status_ok(status)) fail(*request, *status);
  auto const etag = headers.find("etag");
  note_written(times, account, object, source,
               {etag == headers.end() ? "" : etag->second, header_seconds(headers, "date")});
  return CopyResult::Done;
}

// The parts are read from this one open file, each thread on a stream of its own; a file of
// another size than the one read is not the file the upload was for.
platform::FileDescriptor open_parts_file(std::filesystem::path const& local, std::uint64_t size) {
  platform::FileDescriptor file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0 ||
      static_cast<std::uint64_t>(opened.st_size) != size)
    throw http::Error(
        FileInfoResult::unknown_error,
        Utilities::translation::translate_utf8("local_file_open_error") + local.string());
  return file;
}

// Asks the store to begin a multipart upload of the object: its id. `starting` is kept noted
// when the store may have begun one all the same.
std::string begin_multipart(SshAccount const& account, ObjectKey const& object,
                            std::string const& mtime, Utilities::staging::Noted& starting) {
  std::unique_ptr<http::Request> const start = request_for(
      account, {"POST", object.bucket, object.key, {{"uploads", ""}}, {{MTIME_HEADER, mtime}}});
  std::optional<long> status;
  try {
    status = start->perform();
  } catch (...) {
    starting.keep();
    throw;
  }
  // An error answer began nothing; an answer that cannot be read may have.
  if (status && !status_ok(status)) fail(*start, *status);
  try {
    std::string upload_id =
        answer_xml(*start, status).get<std::string>("InitiateMultipartUploadResult.UploadId", "");
    if (upload_id.empty())
      throw http::Error(FileInfoResult::unknown_error, "S3 named no multipart upload");
    return upload_id;
  } catch (...) {
    starting.keep();
    throw;
  }
}

}  // namespace

bool S3Store::abort_upload(SshAccount const& account, std::string const& remote,
                           std::string const& upload_id) const {
  abort_one(account, remote, upload_id);
  return true;
}

bool S3Store::abort_uploads_of(SshAccount const& account, std::string const& remote) const {
  ObjectKey const object = object_key_of(remote);
  if (object.key.empty()) return true;
  boost::property_tree::ptree const answer = answered_xml(
      account, {"GET", object.bucket, "", {{"uploads", ""}, {"prefix", object.key}}, {}});
  if (!answer.get_child_optional("ListMultipartUploadsResult"))
    throw http::Error(FileInfoResult::unknown_error, "S3 answer is not a listing of uploads");
  boost::property_tree::ptree const none;
  for (auto const& [tag, upload] : answer.get_child("ListMultipartUploadsResult", none)) {
    if (tag != "Upload" || upload.get<std::string>("Key", "") != object.key) continue;
    std::string const id = upload.get<std::string>("UploadId", "");
    if (!id.empty()) abort_one(account, remote, id);
  }
  return true;
}

CopyResult S3Store::upload(std::filesystem::path const& local, SshAccount const& account,
                           std::string const& remote, UploadCondition const& condition) const {
  local_transfer::Source source;
  local_transfer::open_source(local, source);
  ObjectKey const object = object_key_of(remote);
  // Without a key the request would address, and a PUT create, the bucket itself.
  if (object.key.empty())
    throw http::Error(FileInfoResult::unknown_error,
                      Utilities::translation::translate_utf8("s3_not_an_object") + remote);
  std::string const mtime = std::to_string(source.mtime);
  // A free name is claimed by the write itself; a file the pass saw is looked at right before.
  bool const new_name = condition.standing == UploadCondition::Standing::Nothing;
  auto const before_commit = [&] {
    if (!new_name) check_unchanged(account, remote, condition);
  };
  if (source.size <= s3_part_size()) {
    before_commit();
    return put_whole_object(account, object, source, mtime, &times_, new_name);
  }

  platform::FileDescriptor const file = open_parts_file(local, source.size);
  std::string const same_file = "/proc/self/fd/" + std::to_string(file.get());
  std::wstring const noted_path = Utilities::util::string_to_wstring(account.name() + ":" + remote);
  // Noted before the upload exists: a kill, or an answer that never came, before its id is noted
  // leaves the next pass to look for the open uploads of this key and abort them.
  std::optional<Utilities::staging::Noted> starting;
  starting.emplace(Utilities::staging::Entry{Utilities::staging::Kind::Starting, noted_path, {}},
                   true);
  std::string const upload_id = begin_multipart(account, object, mtime, *starting);
  // Until it is completed or aborted here, a kill leaves it for the next pass to abort. Synced:
  // an open upload costs storage until someone aborts it.
  Utilities::staging::Noted noted({Utilities::staging::Kind::Upload, noted_path, upload_id}, true);
  starting.reset();
  try {
    Written written;
    if (std::optional<CopyResult> const done = send_parts(
            account, object, upload_id, same_file, source.size, written, new_name, before_commit)) {
      note_written(&times_, account, object, source, written);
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
