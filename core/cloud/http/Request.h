// One HTTP exchange of a web store on the calling thread's libcurl handle: fixed connection and
// stall limits, the transfer-rate cap, progress and stop for transfers, bounded answers, and the
// translation of transport failures and error statuses into failure reasons.
//
// A thread configures and performs one Request before it constructs the next: the constructor
// resets the handle that all of the thread's requests share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/cloud/http/Reasons.h"
#include "core/run/RemoteFailure.h"
#include "utilities/FailureReasons.h"

typedef void CURL;
struct curl_slist;

namespace KVO_Core::http {

// A failed request: the reason and a UTF-8 text without credentials.
class Error : public RemoteFailure {
 public:
  using RemoteFailure::RemoteFailure;
};

// Answers collected in memory (everything but downloads) longer than this fail the request
// with reason unknown_error instead of growing without end. A build with PELLI_TEST_ENDPOINTS
// takes PELLI_TEST_ANSWER_BYTES instead when that is a positive number, so that tests of endless
// answers need not move the whole limit each time.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;

class Request {
 public:
  using HeaderCallback = std::size_t (*)(char* line, std::size_t size, std::size_t count,
                                         void* data);

  // Resets the thread's handle and sets the fixed options. Throws Error unknown_error when the
  // thread has no libcurl handle.
  Request(std::string const& url, char const* method);
  ~Request();
  Request(Request const&) = delete;
  Request& operator=(Request const&) = delete;

  // Authentication, at most one.
  void basic_auth(std::string const& user, std::string const& password);
  void bearer(std::string const& token);
  // A whole header line: name, colon, blank, value.
  void header(std::string const& line);
  // The payload, at most one. download_to writes no answer of a status of 400 and more into
  // the file; upload_from sends exactly `size` bytes from the stream's current position.
  void body(std::string const& text);
  void download_to(std::ofstream& out);
  // Receives a download's body as it comes. A sink that returns false ends the transfer; when it
  // has set `ended` it had all it wanted, and perform then returns the status as though the
  // answer were whole. Progress is the sink's to report.
  struct Sink {
    virtual ~Sink() = default;
    virtual bool take(char const* data, std::size_t bytes) = 0;
    bool ended = false;
  };
  void download_into(Sink& sink);
  void upload_from(std::ifstream& in, std::uint64_t size, std::uint64_t progress_base);
  // The count of several uploads at once: what each sends is added to `total`, and progress
  // reports the total, never a smaller one after a larger.
  struct SharedProgress {
    std::atomic<std::uint64_t> total{0};
    std::mutex mutex;
    std::uint64_t reported = 0;  // under mutex
  };
  // For an upload that is one of several at once.
  void share_progress(SharedProgress& shared);
  // Sees every raw header line of the answer, line end included; returns size x count.
  void on_header(HeaderCallback callback, void* data);
  void without_body();
  // Ends the request once a stop is asked for (perform returns none then), at once when a pass is
  // being stopped already. One begun while a stop stands and no pass runs (a command's own
  // request) runs to its end.
  void stop_when_asked();

  // The HTTP status; none when a stop request aborted a download or upload. Throws
  // SshUnreachable (no name, no connection, time-out, TLS handshake) or Error on other
  // transport failures, an answer over MAX_ANSWER_BYTES included.
  std::optional<long> perform();
  // Returns for no status and for 200..299; throws Error through fail otherwise.
  void expect_success(std::optional<long> status) const;
  // Throws Error with reason_of(status) and "HTTP <status>[: <message>] <url>".
  [[noreturn]] void fail(long status) const;
  // The server's modification time of a download in Unix seconds, when it named one.
  std::optional<std::int64_t> file_time() const;

  std::string const& address() const { return url; }

  // What progress reports: `base` plus the bytes moved, or the running `shared` total.
  struct Progress {
    std::uint64_t base = 0;
    SharedProgress* shared = nullptr;
    std::uint64_t counted = 0;  // of this request's bytes, added to `shared` so far
  };

  struct UploadReader {
    std::ifstream* stream = nullptr;
    std::uint64_t remaining = 0;
    std::uint64_t size = 0;
    std::streamoff start = 0;

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* data);
    static int seek(void* data, std::int64_t offset, int origin);
  };

 private:
  using WriteCallback = std::size_t (*)(char* data, std::size_t size, std::size_t count,
                                        void* target);
  static std::size_t append_response(char* data, std::size_t size, std::size_t count, void* self);
  // A GET whose answer of 400 and more is not passed on, its body going to `write`.
  void receive_body(WriteCallback write, void* data, long buffer);
  void report_progress();

  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string payload;

 public:
  // The answer body of every request but a download.
  std::string response;

 private:
  char errbuf[256] = {};
  Sink* sink = nullptr;
  UploadReader upload;
  Progress progress;
  std::size_t answer_limit = MAX_ANSWER_BYTES;
  bool answer_too_long = false;
  bool stop_armed = false;
};

// Header lines of an answer by name in lower case, values trimmed.
using Headers = std::map<std::string, std::string>;
// A Request::HeaderCallback that stores each "name: value" line in the Headers at `headers`.
std::size_t note_header(char* data, std::size_t size, std::size_t count, void* headers);

// A date of an HTTP header in Unix seconds; -1 when the text is not a date.
std::int64_t parse_date(std::string const& text);
// The URL for a log or failure text: user information and query string dropped.
std::string loggable_url(std::string const& url);

// The certificate authorities that TLS peers are checked against (a PEM file); empty (the
// default) means the system's. libcurl ignores SSL_CERT_FILE, so tests of https set this.
// Applies from the next request on any thread.
void set_ca_file(std::string const& path);

}  // namespace KVO_Core::http
