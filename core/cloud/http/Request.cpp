/*
 * Runs one HTTP exchange per Request on a libcurl easy handle that each thread makes once and then
 * reuses, so connections and resolved names carry over from one request to the next. The
 * constructor resets that handle and sets the fixed limits. The configuring methods point
 * libcurl's callbacks and data pointers at this object's own fields, so the Request must stay
 * alive and in place until perform returns. perform runs the transfer and turns libcurl's result
 * into a status, into none for a stop, or into a thrown SshUnreachable or Error. expect_success
 * and fail turn error statuses into Error with the answer's JSON message and a loggable URL. The
 * CA file path is process-wide state under a mutex, and each constructor reads it anew.
 */
#include "core/cloud/http/Request.h"

#include <curl/curl.h>
#include <signal.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "core/cloud/StallLimit.h"
#include "core/config/Config.h"
#include "core/config/JsonDepth.h"
#include "core/run/HostLookup.h"
#include "core/run/RunContext.h"
#include "utilities/Util.h"

namespace KVO_Core::http {

using Utilities::FilesystemUtil::FileInfoResult;

namespace {

// Guards the setup that runs once per process, on whichever thread makes the first handle, before
// any handle exists.
std::once_flag initialised;

// Names the address's host when the resolver says it does not exist; empty when the resolver
// could not answer, which is a network that is down.
std::wstring unknown_host_text(std::string const& url) {
  // A URL that libcurl's parser rejects, or one without a host, also gives empty text.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> const parsed(curl_url(), &curl_url_cleanup);
  char* part = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
    return {};
  // The host text belongs to libcurl and must go back through curl_free; the std::string copy
  // outlives it.
  std::unique_ptr<char, decltype(&curl_free)> const owned(part, &curl_free);
  std::string const host = part;
  // Only a definite no-such-host answer names the host; every other resolver answer leaves the
  // text empty.
  if (resolver_answer(host) != HostAnswer::no_such_host) return {};
  return host_not_found_text(host);
}

// The calling thread's easy handle, made on its first request and kept until the thread ends,
// so that connections and the name cache survive between requests.
struct ThreadHandle {
  ThreadHandle() {
    // curl_global_init must run before the first curl_easy_init, and call_once makes every other
    // thread wait until it is done.
    std::call_once(initialised, [] {
      // A server that closes while a request body is being sent must not end the process
      // (libcurl leaves SIGPIPE alone with CURLOPT_NOSIGNAL).
      struct sigaction current {};
      // SIGPIPE is ignored only while it still has its default handling, so a handler that is
      // already installed is kept.
      if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
          (current.sa_flags & SA_SIGINFO) == 0) {
        signal(SIGPIPE, SIG_IGN);
      }
      curl_global_init(CURL_GLOBAL_ALL);
    });
    // A null handle is kept as it is; the Request constructor throws on it. The thread_local is
    // never made again, so every later request on this thread throws too.
    handle = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  ThreadHandle(ThreadHandle const&) = delete;
  ThreadHandle& operator=(ThreadHandle const&) = delete;

  CURL* handle = nullptr;
};

CURL* thread_handle() {
  // Constructed on the thread's first call and destroyed when the thread exits, so each handle
  // serves exactly one thread.
  thread_local ThreadHandle owner;
  return owner.handle;
}

std::mutex ca_mutex;
// A function-local static, read and written only under ca_mutex through ca_file and set_ca_file.
std::string& ca_path() {
  static std::string path;
  return path;
}

// Returns a copy made under the lock, so a concurrent set_ca_file cannot change the text while the
// constructor hands it to libcurl.
std::string ca_file() {
  std::lock_guard lock(ca_mutex);
  return ca_path();
}

// Only a positive number overrides the limit; 0, or text that strtoull cannot read (which gives
// 0), falls back to MAX_ANSWER_BYTES.
std::size_t answer_bytes_limit() {
#ifdef PELLI_TEST_ENDPOINTS
  if (char const* text = std::getenv("PELLI_TEST_ANSWER_BYTES")) {
    unsigned long long const bytes = std::strtoull(text, nullptr, 10);
    if (bytes > 0) return static_cast<std::size_t>(bytes);
  }
#endif
  return MAX_ANSWER_BYTES;
}

std::uint64_t rate_cap() {
  // KiB per second to bytes per second, widened to 64 bits before multiplying: 500 gives 512000. A
  // setting of 0 gives 0, which libcurl takes as no cap.
  return std::uint64_t{Config::instance()->settings.get().TransferLimitKB} * 1024;
}

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* stream) {
  auto& out = *static_cast<std::ofstream*>(stream);
  std::size_t const bytes = size * count;
  out.write(data, static_cast<std::streamsize>(bytes));
  // Returning less than the byte count makes libcurl stop with CURLE_WRITE_ERROR, so a failed file
  // write ends the download.
  return out ? bytes : 0;
}

std::size_t write_sink(char* data, std::size_t size, std::size_t count, void* sink) {
  std::size_t const bytes = size * count;
  // A false from take ends the transfer with CURLE_WRITE_ERROR; perform tells a deliberate end
  // from a failure by the sink's ended flag.
  return static_cast<Request::Sink*>(sink)->take(data, bytes) ? bytes : 0;
}

int stop_only(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. This one only stops and
  // reports nothing, since a sink reports its own progress.
  return RunContext::stopping() ? 1 : 0;
}

int stop_once_asked(void* armed, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // While stop_armed is false, a stop that is already standing does not abort this request.
  return *static_cast<bool const*>(armed) && RunContext::stopping() ? 1 : 0;
}

int transfer_progress(void* data, curl_off_t, curl_off_t download_now, curl_off_t,
                      curl_off_t upload_now) {
  // libcurl passes the transfer's running totals, not increments. With shared counting, only
  // growth past the highest count seen so far is added: after counted 300, a rewind that reports
  // 100 adds nothing, and a later 350 adds 50. Without it, base 1000 and 200 moved report 1200.
  auto& progress = *static_cast<Request::Progress*>(data);
  auto const moved = static_cast<std::uint64_t>(download_now + upload_now);
  if (progress.shared != nullptr) {
    // A body sent again after a rewind counts once.
    if (moved > progress.counted) {
      std::uint64_t const more = moved - progress.counted;
      progress.counted = moved;
      // fetch_add returns the value before the addition, so adding `more` gives the total that
      // includes this call's bytes.
      std::uint64_t const total = progress.shared->total.fetch_add(more) + more;
      // Uploads that add at the same time may come here in either order.
      std::lock_guard const lock(progress.shared->mutex);
      // The mutex keeps the reported total from going down. If B's total of 700 is reported before
      // A's 500, A's 500 is then skipped.
      if (total > progress.shared->reported) {
        progress.shared->reported = total;
        RunContext::report_copied_bytes(total);
      }
    }
  } else if (moved > 0) {
    RunContext::report_copied_bytes(progress.base + moved);
  }
  // A stop aborts the transfer whether or not progress was reported.
  return RunContext::stopping() ? 1 : 0;
}

// The first non-empty message of a JSON error answer; empty when the answer is not JSON.
std::string error_message(std::string const& answer) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    // The depth check and the parser both throw on bad input; any exception means the answer is
    // not taken as JSON.
    check_json_depth(std::string_view(answer));
    std::istringstream in(answer);
    pt::read_json(in, tree);
  } catch (std::exception const&) {
    return {};
  }
  // Paths are tried in this order and the first one with text wins. For {"error":"invalid_grant"},
  // "error.message" finds no text and "error" gives invalid_grant. An object node has empty data,
  // so it is passed over.
  for (char const* path :
       {"error.message", "error_description", "error_summary", "message", "error"}) {
    // With '.' as the separator, "error.message" is read as nested keys.
    auto const node = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    if (node && !node->data().empty()) return node->data();
  }
  return {};
}

}  // namespace

Request::Request(std::string const& address, char const* method)
    : handle(thread_handle()), url(address), answer_limit(answer_bytes_limit()) {
  if (!handle) throw Error(FileInfoResult::unknown_error, "libcurl could not be initialised");
  // The reset clears every option the thread's previous request set, but keeps its connections and
  // name cache; this is why one thread must finish one Request before it constructs the next.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Pellimoravin");
  // The connection must be made within 15 s, and a transfer that stays below 1 byte/s for the
  // stall time aborts as a time-out.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds(60));
  // libcurl writes failure text into this object's buffer; perform prefers that text to the
  // generic message.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  // Time-outs then use no signals, which a multi-threaded process needs; this is also why SIGPIPE
  // is handled at global setup.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // By default the answer collects in response under answer_limit; downloads replace this writer.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Request::append_response);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  auto const cap = static_cast<curl_off_t>(rate_cap());
  curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, cap);
  curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, cap);
  // Stores speak HTTP only, whatever a URL or a server's answer names.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (std::string const ca = ca_file(); !ca.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());  // libcurl copies the text
  }
}

Request::~Request() {
  // The header list belongs to the Request and lives until perform has used it.
  if (headers) curl_slist_free_all(headers);
}

void Request::basic_auth(std::string const& user, std::string const& password) {
  // libcurl copies string options, so the arguments need not outlive the call.
  curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
}

void Request::stop_when_asked() {
  // False only when a stop already stands and there is no progress sink, so such a request runs to
  // its end.
  stop_armed = !RunContext::stopping() || RunContext::has_progress_sink();
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_once_asked);
  // Points at a member, which is another reason the Request must not move before perform ends.
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&stop_armed));
}

void Request::bearer(std::string const& token) { header("Authorization: Bearer " + token); }

void Request::header(std::string const& line) {
  // Headers are handed to libcurl only in perform, so lines added at any point before it count.
  curl_slist* const grown = curl_slist_append(headers, line.c_str());
  if (!grown) throw std::bad_alloc();
  headers = grown;
}

void Request::body(std::string const& text) {
  // CURLOPT_POSTFIELDS does not copy, so the member keeps the bytes alive. The explicit size sends
  // a body with NUL bytes whole.
  payload = text;
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
}

void Request::receive_body(WriteCallback write, void* data, long buffer) {
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // With this set, a status of 400 or more ends the transfer with CURLE_HTTP_RETURNED_ERROR before
  // any body is written; perform turns that back into the status. FILETIME asks for the time that
  // file_time reads.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, buffer);
}

void Request::download_to(std::ofstream& out) {
  // Pieces of 100 KiB: a large download in libcurl's default 16 KiB spends its time in calls.
  receive_body(&write_file, static_cast<void*>(&out), 100L * 1024);
  report_progress();
}

void Request::download_into(Sink& into) {
  // Larger still: the sink's writes are system calls of their own. Not under a rate cap:
  // libcurl reads many buffers in one go before it paces, and pieces this large let a file
  // of a few MiB through at full speed.
  receive_body(&write_sink, static_cast<void*>(&into), rate_cap() != 0 ? 100L * 1024 : 512L * 1024);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_only);
  // Kept so that perform can tell a sink's deliberate end from a failing write.
  sink = &into;
}

void Request::upload_from(std::ifstream& in, std::uint64_t size, std::uint64_t base) {
  // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
  // server before the body goes out.
  header("Expect:");
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  // The start is the stream's position now, so a rewind seeks relative to where the upload began.
  // Both remaining and size begin at `size`.
  upload = UploadReader{&in, size, size, static_cast<std::streamoff>(in.tellg())};
  progress.base = base;
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &UploadReader::read);
  curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(&upload));
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &UploadReader::seek);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, static_cast<void*>(&upload));
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  // As for downloads: libcurl's default pieces make a large upload a great many small sends.
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  report_progress();
}

void Request::on_header(HeaderCallback callback, void* data) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, callback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, data);
}

void Request::share_progress(SharedProgress& shared) { progress.shared = &shared; }

void Request::without_body() { curl_easy_setopt(handle, CURLOPT_NOBODY, 1L); }

void Request::report_progress() {
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &transfer_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(&progress));
}

std::size_t Request::append_response(char* data, std::size_t size, std::size_t count, void* self) {
  auto& request = *static_cast<Request*>(self);
  std::size_t const bytes = size * count;
  // Comparing against the room that is left cannot overflow, since response never grows past
  // answer_limit. With a limit of 100, 90 held and 20 arriving, 20 > 10 sets the flag.
  if (bytes > request.answer_limit - request.response.size()) {
    request.answer_too_long = true;
    return 0;  // libcurl aborts with a write error
  }
  request.response.append(data, bytes);
  return bytes;
}

std::size_t Request::UploadReader::read(char* buffer, std::size_t size, std::size_t count,
                                        void* data) {
  auto& reader = *static_cast<UploadReader*>(data);
  // Never more than `size` bytes are asked for, even from a file that has grown.
  std::uint64_t const wanted = std::min<std::uint64_t>(reader.remaining, size * count);
  reader.stream->read(buffer, static_cast<std::streamsize>(wanted));
  if (reader.stream->bad()) return CURL_READFUNC_ABORT;
  auto const got = static_cast<std::uint64_t>(reader.stream->gcount());
  // A file that shrank under the upload must not pass for a complete one.
  if (got < wanted) return CURL_READFUNC_ABORT;
  reader.remaining -= got;
  return static_cast<std::size_t>(got);
}

int Request::UploadReader::seek(void* data, std::int64_t offset, int origin) {
  auto& reader = *static_cast<UploadReader*>(data);
  // Only absolute positions within 0..size are accepted; CANTSEEK lets libcurl try its own way of
  // rewinding.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader.size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // clear() drops the eof or fail state of earlier reads, without which seekg would fail.
  reader.stream->clear();
  reader.stream->seekg(reader.start + static_cast<std::streamoff>(offset));
  if (!*reader.stream) return CURL_SEEKFUNC_FAIL;
  // Example: size 1000 and offset 400 leave 600 bytes to send.
  reader.remaining = reader.size - static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::optional<long> Request::perform() {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  CURLcode const code = curl_easy_perform(handle);
  // An abort while no stop stands falls through and is thrown like any transport failure.
  if (code == CURLE_ABORTED_BY_CALLBACK && RunContext::stopping()) return std::nullopt;
  long status = 0;
  // The sink had all it wanted, so the write error is not a failure.
  if (code == CURLE_WRITE_ERROR && sink && sink->ended) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // An over-long answer also shows as CURLE_WRITE_ERROR, so it is checked before the general
  // mapping below.
  if (answer_too_long) {
    throw Error(
        FileInfoResult::unknown_error,
        "HTTP answer longer than " + std::to_string(answer_limit) + " bytes " + loggable_url(url));
  }
  // A download fails an error status before its answer reaches the file; the status still
  // tells a refused token or a missing file apart.
  if (code == CURLE_HTTP_RETURNED_ERROR &&
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 400) {
    return status;
  }
  if (code != CURLE_OK) {
    // The handle's own failure text is more specific than libcurl's generic one for the code.
    std::string const text = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(code);
    FileInfoResult const reason = transport_reason(code);
    // Only a failed name lookup also carries the host-not-found text.
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        throw SshUnreachable(text, reason, unknown_host_text(url));
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SSL_CONNECT_ERROR:
        throw SshUnreachable(text, reason);
      default:
        throw Error(reason, text);
    }
  }
  // For requests that are not downloads, an error status arrives here with CURLE_OK and is left to
  // expect_success or fail.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void Request::expect_success(std::optional<long> status) const {
  // No status (a stopped request) passes like a 2xx.
  if (!status || (*status >= 200 && *status <= 299)) return;
  fail(*status);
}

void Request::fail(long status) const {
  // The reason is chosen from the status and the answer body; the message is only for the text.
  std::string const message = error_message(response);
  std::string text = "HTTP " + std::to_string(status);
  if (!message.empty()) text += ": " + message;
  text += " " + loggable_url(url);
  throw Error(reason_of(status, response), text);
}

std::optional<std::int64_t> Request::file_time() const {
  curl_off_t time = -1;
  // libcurl gives -1 when the server named no time; 0 and below are treated as unknown too.
  if (curl_easy_getinfo(handle, CURLINFO_FILETIME_T, &time) != CURLE_OK || time <= 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time);
}

std::int64_t parse_date(std::string const& text) {
  // curl_getdate returns -1 for text it cannot read as a date.
  return static_cast<std::int64_t>(curl_getdate(text.c_str(), nullptr));
}

std::size_t note_header(char* data, std::size_t size, std::size_t count, void* headers) {
  std::string_view const line(data, size * count);
  // Lines without a colon, such as the status line and the blank end line, are skipped. A repeated
  // name keeps the last value.
  std::size_t const colon = line.find(':');
  if (colon != std::string_view::npos) {
    (*static_cast<Headers*>(
        headers))[Utilities::util::lowercase(std::string(line.substr(0, colon)))] =
        Utilities::util::trimmed(line.substr(colon + 1));
  }
  // Returning the full size keeps the transfer going; anything else would abort it.
  return size * count;
}

std::string loggable_url(std::string const& url) {
  std::string text = url.substr(0, url.find_first_of("?#"));
  std::size_t const scheme = text.find("://");
  std::size_t const host = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t const end = text.find('/', host);
  std::size_t const at = text.rfind('@', end == std::string::npos ? text.size() : end);
  if (at != std::string::npos && at >= host) text.erase(host, at + 1 - host);
  return text;
}

void set_ca_file(std::string const& path) {
  // Takes effect when the next Request is constructed, on any thread.
  std::lock_guard lock(ca_mutex);
  ca_path() = path;
}

}  // namespace KVO_Core::http
