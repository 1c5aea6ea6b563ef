#include "core/cloud/http/PiecedDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/run/RunContext.h"
#include "core/run/TransferLimit.h"
#include "platform/FileDescriptor.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::http {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

constexpr unsigned MOST_PIECES = 4;
constexpr std::chrono::milliseconds STOP_LOOK(100);

// The smallest answer taken in pieces (64 MiB; a build with PELLI_TEST_ENDPOINTS takes
// PELLI_TEST_PIECED_FROM when that is a positive number).
std::uint64_t pieced_from() {
#ifdef PELLI_TEST_ENDPOINTS
  if (char const* text = std::getenv("PELLI_TEST_PIECED_FROM")) {
    unsigned long long const bytes = std::strtoull(text, nullptr, 10);
    if (bytes > 0) return bytes;
  }
#endif
  return std::uint64_t{64} << 20;
}

[[noreturn]] void write_failure(std::filesystem::path const& local) {
  throw Error(FileInfoResult::file_info_write_error,
              Utilities::translation::translate_utf8("local_file_write_error") + local.string());
}

// The header lines of the last answer (a redirect or an interim answer comes first), names in
// lower case, and its status under ":status".
std::size_t note_answer_header(char* data, std::size_t size, std::size_t count, void* headers) {
  std::string_view const line(data, size * count);
  auto& noted = *static_cast<Headers*>(headers);
  if (line.starts_with("HTTP/")) {
    noted.clear();
    std::size_t const blank = line.find(' ');
    if (blank != std::string_view::npos)
      noted[":status"] = Utilities::util::trimmed(line.substr(blank + 1, 3));
    return size * count;
  }
  return note_header(data, size, count, headers);
}

std::string header_of(Headers const& headers, char const* name) {
  auto const found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// A decimal count and nothing else; none otherwise.
std::optional<std::uint64_t> count_of(std::string const& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// Bytes of one piece into the file at their place, counted against what the piece wants (0: the
// whole answer). A piece cut on purpose ends where it wants; any other answer longer than wanted
// fails.
class FilePiece : public Request::Sink {
 public:
  FilePiece(int fd, std::uint64_t offset, std::uint64_t wanted, std::atomic<std::uint64_t>& total)
      : fd_(fd), offset_(offset), wanted_(wanted), total_(total) {}

  bool take(char const* data, std::size_t bytes) override {
    if (asked_ != nullptr && written == 0 &&
        (header_of(*answer_, ":status") != "206" ||
         header_of(*answer_, "content-range") != *asked_)) {
      misfit = true;  // nothing of another range or of the whole file lands at this place
      return false;
    }
    std::size_t usable = bytes;
    if (wanted_ != 0) {
      if (written >= wanted_) {
        ended = cut;
        return false;
      }
      usable = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, wanted_ - written));
      if (usable < bytes && !cut) {
        misfit = asked_ != nullptr;
        return false;
      }
    }
    if (!write_all(data, usable)) return false;
    written += usable;
    RunContext::report_copied_bytes(total_ += usable);
    if (usable < bytes) {
      ended = true;
      return false;
    }
    return true;
  }

  void want(std::uint64_t bytes) {
    wanted_ = bytes;
    cut = true;
  }
  std::uint64_t wanted() const { return wanted_; }
  // A ranged request's piece: its answer must be a 206 of exactly this Content-Range.
  void must_be(Headers const& answer, std::string const& range) {
    answer_ = &answer;
    asked_ = &range;
  }
  std::string const* asked() const { return asked_; }

  std::uint64_t written = 0;
  bool cut = false;
  bool write_failed = false;
  bool misfit = false;

 private:
  bool write_all(char const* data, std::size_t bytes) {
    std::uint64_t at = offset_ + written;
    while (bytes > 0) {
      ssize_t const done = ::pwrite(fd_, data, bytes, static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        write_failed = true;
        return false;
      }
      data += done;
      bytes -= static_cast<std::size_t>(done);
      at += static_cast<std::uint64_t>(done);
    }
    return true;
  }

  int fd_;
  std::uint64_t offset_;
  std::uint64_t wanted_;
  std::atomic<std::uint64_t>& total_;
  Headers const* answer_ = nullptr;
  std::string const* asked_ = nullptr;
};

[[noreturn]] void misfit_failure(std::string const& range, std::string const& url) {
  throw Error(FileInfoResult::unknown_error,
              "HTTP answer is not the piece asked for (" + range + ") " + loggable_url(url));
}

// A request performed into a piece; the local write failure is told as such.
std::optional<long> perform_into(Request& request, FilePiece const& piece,
                                 std::filesystem::path const& local) {
  try {
    return request.perform();
  } catch (Error const&) {
    if (piece.write_failed) write_failure(local);
    if (piece.misfit) misfit_failure(*piece.asked(), request.address());
    throw;
  }
}

class PiecedGet {
 public:
  PiecedGet(MakeGet const& make, int fd, std::filesystem::path const& local)
      : make_(make), fd_(fd), local_(local), first_(*this, fd, total_) {}

  ~PiecedGet() {
    abandon_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  PiecedGet(PiecedGet const&) = delete;
  PiecedGet& operator=(PiecedGet const&) = delete;

  Downloaded run() {
    std::unique_ptr<Request> const request = make_();
    request->on_header(note_answer_header, &headers_);
    request->download_into(first_);
    std::optional<long> const status = perform_into(*request, first_, local_);
    if (!status) return {true, std::nullopt};
    request->expect_success(status);
    if (first_.cut && first_.written != first_.wanted())
      throw Error(FileInfoResult::connection_lost,
                  "HTTP answer ended before its first piece " + loggable_url(request->address()));
    if (!wait_for_pieces()) return {true, std::nullopt};
    return {false, request->file_time()};
  }

 private:
  struct First : FilePiece {
    First(PiecedGet& get, int fd, std::atomic<std::uint64_t>& total)
        : FilePiece(fd, 0, 0, total), get_(get) {}
    bool take(char const* data, std::size_t bytes) override {
      if (!decided_) {
        decided_ = true;
        try {
          get_.start_pieces();
        } catch (std::exception const&) {
          return false;  // fails the transfer: libcurl must not meet an exception
        }
      }
      return FilePiece::take(data, bytes);
    }

   private:
    PiecedGet& get_;
    bool decided_ = false;
  };

  struct Outcome {
    std::exception_ptr thrown;
    bool stopped = false;
  };

  // On the first bytes of the answer: all its headers are in.
  void start_pieces() {
    if (header_of(headers_, ":status") != "200" || transfer_limit::bytes_per_second() != 0) return;
    std::optional<std::uint64_t> const size = count_of(header_of(headers_, "content-length"));
    std::string const etag = header_of(headers_, "etag");
    std::string const encoding = header_of(headers_, "content-encoding");
    if (!size || *size < pieced_from() ||
        Utilities::util::lowercase(header_of(headers_, "accept-ranges")) != "bytes" ||
        etag.size() < 2 || etag.front() != '"' || etag.back() != '"' ||
        !(encoding.empty() || Utilities::util::lowercase(encoding) == "identity"))
      return;
    // Room for the whole file at once: pieces written apart would otherwise allocate it in
    // turns. Where the file system cannot, the writes still find out.
    ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*size));
    std::uint64_t const length = *size / MOST_PIECES;
    first_.want(length);
    outcomes_.resize(MOST_PIECES - 1);
    running_ = MOST_PIECES - 1;
    for (unsigned k = 1; k < MOST_PIECES; ++k) {
      std::uint64_t const from = length * k;
      std::uint64_t const to = k + 1 == MOST_PIECES ? *size : from + length;
      try {
        threads_.emplace_back([this, k, from, to, size = *size, etag] {
          fetch(outcomes_[k - 1], from, to, size, etag);
        });
      } catch (std::exception const&) {
        // The pieces already under way are abandoned: the download fails, to be made again.
        std::lock_guard lock(mutex_);
        for (unsigned left = k; left < MOST_PIECES; ++left) {
          outcomes_[left - 1].thrown = std::make_exception_ptr(
              Error(FileInfoResult::unknown_error, "no thread for a piece of a download"));
          --running_;
        }
        abandon_ = true;
        return;
      }
    }
  }

  // On a thread of its own: bytes [from, to) of the version named `etag`.
  void fetch(Outcome& outcome, std::uint64_t from, std::uint64_t to, std::uint64_t size,
             std::string const& etag) {
    RunContext::StopOverride const stop(abandon_);
    try {
      std::unique_ptr<Request> const request = make_();
      request->header("Range: bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
      request->header("If-Match: " + etag);
      Headers headers;
      request->on_header(note_answer_header, &headers);
      std::string const range = "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
                                "/" + std::to_string(size);
      FilePiece piece(fd_, from, to - from, total_);
      piece.must_be(headers, range);
      request->download_into(piece);
      std::optional<long> const status = perform_into(*request, piece, local_);
      if (!status) {
        outcome.stopped = true;
      } else {
        request->expect_success(status);
        if (*status != 206 || piece.written != to - from) misfit_failure(range, request->address());
      }
    } catch (...) {
      outcome.thrown = std::current_exception();
      abandon_ = true;
    }
    std::lock_guard lock(mutex_);
    --running_;
    done_.notify_all();
  }

  // False when a stop request ended a piece; a failed piece is thrown.
  bool wait_for_pieces() {
    {
      std::unique_lock lock(mutex_);
      while (!done_.wait_for(lock, STOP_LOOK, [this] { return running_ == 0; }))
        if (RunContext::stopping()) abandon_ = true;
    }
    for (std::thread& thread : threads_) thread.join();
    bool stopped = false;
    for (Outcome const& outcome : outcomes_) {
      if (outcome.thrown) std::rethrow_exception(outcome.thrown);
      stopped = stopped || outcome.stopped;
    }
    return !stopped;
  }

  MakeGet const& make_;
  int fd_;
  std::filesystem::path const& local_;
  std::atomic<std::uint64_t> total_{0};
  First first_;
  Headers headers_;
  std::atomic<bool> abandon_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned running_ = 0;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

}  // namespace

Downloaded download_file(MakeGet const& make, std::filesystem::path const& local) {
  platform::FileDescriptor file(
      ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) write_failure(local);
  Downloaded downloaded;
  {
    PiecedGet get(make, file.get(), local);
    downloaded = get.run();
  }
  // A close that fails is a write that failed.
  if (file.close() != 0) write_failure(local);
  return downloaded;
}

}  // namespace KVO_Core::http
