/*
 * Opens, writes and closes the local files of web-store transfers and turns local failures into
 * http::Error. receive opens the target, performs the request, and received maps the outcome: no
 * status is a stop, giving Cancelled with the file simply closed. Otherwise the answer is checked
 * before the file is closed and given its time. The token variant opens the file inside the setup
 * callback, so a repeat after a 401 truncates what the refused attempt wrote.
 */
#include "core/cloud/LocalTransfer.h"

#include <system_error>

#include "core/cloud/http/Request.h"
#include "utilities/FileTime.h"
#include "utilities/Translation.h"

namespace KVO_Core::local_transfer {

namespace {

[[noreturn]] void not_opened(std::filesystem::path const& local) {
  throw http::Error(
      Utilities::FilesystemUtil::unknown_error,
      Utilities::translation::translate_utf8("local_file_open_error") + local.string());
}

}  // namespace

void open_source(std::filesystem::path const& local, Source& source) {
  // Two separate error codes let both reads run before either is checked; a failure of either
  // gives the same open error.
  std::error_code size_error, time_error;
  source.size = std::filesystem::file_size(local, size_error);
  auto const time = std::filesystem::last_write_time(local, time_error);
  if (size_error || time_error) not_opened(local);
  source.mtime = Utilities::file_time::to_time_t(time);
  source.in.open(local, std::ios::binary);
  if (!source.in.is_open()) not_opened(local);
}

void open_target(std::filesystem::path const& local, std::ofstream& out) {
  out.open(local, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) not_opened(local);
}

void close_target(std::filesystem::path const& local, std::ofstream& out, std::int64_t mtime) {
  out.close();
  // A download whose last bytes never reached the disk is no copy.
  if (out.fail())
    throw http::Error(
        Utilities::FilesystemUtil::file_info_write_error,
        Utilities::translation::translate_utf8("local_file_write_error") + local.string());
  // A time of 0 or below means the store named none, so the file keeps its own write time; a
  // failure to set the time is dropped.
  if (mtime > 0) {
    std::error_code ignored;
    std::filesystem::last_write_time(local, Utilities::file_time::to_file_time(mtime), ignored);
  }
}

namespace {

CopyResult received(std::optional<long> status, http::Request const& request,
                    std::filesystem::path const& local, std::ofstream& out,
                    std::function<std::int64_t()> const& mtime) {
  // A missing status means perform stopped, so the file is closed without the write check of
  // close_target and whatever bytes arrived stay in it.
  if (!status) {
    out.close();
    return CopyResult::Cancelled;
  }
  // Checked before close_target, so a failed answer throws before the file gets the remote time.
  request.expect_success(status);
  // The time is asked for only here, after a successful answer, never before the request ran.
  close_target(local, out, mtime());
  return CopyResult::Done;
}

}  // namespace

CopyResult receive(http::Request& request, std::filesystem::path const& local,
                   std::function<std::int64_t()> const& mtime) {
  std::ofstream out;
  open_target(local, out);
  request.download_to(out);
  return received(request.perform(), request, local, out, mtime);
}

CopyResult receive(SshAccount const& account, std::string const& url,
                   TokenRequest::Setup const& setup, std::filesystem::path const& local,
                   std::function<std::int64_t()> const& mtime) {
  std::ofstream out;
  TokenRequest call(account, url, "GET", [&](http::Request& request) {
    // Each attempt closes and reopens with truncation, so bytes of a refused first attempt do not
    // end up in front of the second answer.
    if (out.is_open()) out.close();
    open_target(local, out);
    if (setup) setup(request);
    request.download_to(out);
  });
  std::optional<long> const status = call.perform();
  return received(status, call.request(), local, out, mtime);
}

}  // namespace KVO_Core::local_transfer
