/*
 * Builds signed S3 requests and reads their answers, throwing http::Error on failure. request_for
 * checks the account's address, signs the call with the current second and sets the headers. send
 * and answered_xml run a request; answer_xml checks the status and nesting before parsing. fail
 * builds the error text from the answer's Message and uses its Code to mark a refused login or a
 * missing bucket. Error answers are read by plain text search, not by the parser.
 */
#include "core/cloud/s3/S3Request.h"

#include <ctime>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/s3/S3KnownTimes.h"
#include "core/cloud/s3/S3Listing.h"
#include "core/cloud/s3/SignatureV4.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::s3 {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// Answers of S3 nest a few levels; anything deeper is no answer of it.
constexpr int max_xml_depth = 64;

// The text of the first element of that name in an error answer; empty when there is none.
std::string element_text(std::string const& answer, std::string const& name) {
  // Finds only the first "<Name>" with no attributes; begin skips the name and its two angle
  // brackets, so "<Code>X</Code>" gives "X".
  std::size_t const open = answer.find("<" + name + ">");
  if (open == std::string::npos) return {};
  std::size_t const begin = open + name.size() + 2;
  std::size_t const close = answer.find("</" + name + ">", begin);
  if (close == std::string::npos) return {};
  return answer.substr(begin, close - begin);
}

}  // namespace

std::unique_ptr<http::Request> request_for(SshAccount const& account, Call const& call) {
  Address const address = address_of(webdav::require_allowed(base_address(account)), call);
  // The same timestamp goes to both the signed headers and the Authorization, so the two agree on
  // the second.
  std::string const amz_date = amz_date_of(std::time(nullptr));
  Headers const headers = signed_headers(call, address, amz_date);
  auto request = std::make_unique<http::Request>(url_of(address, call), call.method.c_str());
  for (auto const& [name, value] : headers) {
    // libcurl writes the Host line from the URL.
    if (name != "host") request->header(name + ": " + value);
  }
  // Added after the other headers because it is computed over them.
  request->header("Authorization: " + authorization(account, call, address, headers, amz_date));
  request->header("Content-Type: application/octet-stream");
  return request;
}

void send(SshAccount const& account, Call const& call) {
  std::unique_ptr<http::Request> const request = request_for(account, call);
  if (call.method == "PUT") request->body("");
  std::optional<long> const status = request->perform();
  // When perform gives no status, only the body check below can fail the call.
  if (status && (*status < 200 || *status > 299)) fail(*request, *status);
  // An error document inside a success is reported as status 200.
  if (request->response.find("<Error>") != std::string::npos) fail(*request, 200);
}

boost::property_tree::ptree answered_xml(SshAccount const& account, Call const& call) {
  std::unique_ptr<http::Request> const request = request_for(account, call);
  return answer_xml(*request, request->perform());
}

boost::property_tree::ptree answer_xml(http::Request const& request,
                                       std::optional<long> const& status) {
  if (status && (*status < 200 || *status > 299)) fail(request, *status);
  // Checked before read_xml so the parser never meets nesting deeper than max_xml_depth.
  if (!xml_depth_within(request.response, max_xml_depth))
    throw http::Error(FileInfoResult::unknown_error, "S3 answer is not XML: nested too deeply");
  boost::property_tree::ptree tree;
  std::istringstream in(request.response);
  try {
    boost::property_tree::read_xml(in, tree);
  } catch (boost::property_tree::xml_parser_error const& e) {
    throw http::Error(FileInfoResult::unknown_error,
                      std::string("S3 answer is not XML: ") + e.what());
  }
  return tree;
}

char const* login_refusal(std::string const& answer) {
  std::string const code = element_text(answer, "Code");
  if (code == "InvalidAccessKeyId") return "s3_key_id_wrong";
  if (code == "SignatureDoesNotMatch") return "s3_secret_wrong";
  return nullptr;
}

void fail(http::Request const& request, long status) {
  std::string const& answer = request.response;
  std::string text = "S3 HTTP " + std::to_string(status);
  // The message is appended only when present, giving e.g. "S3 HTTP 403: Access Denied".
  if (std::string const message = element_text(answer, "Message"); !message.empty())
    text += ": " + message;
  http::Error error(http::reason_of(status, answer), text);
  // Overrides the reason derived from the status whenever the Code names a wrong key id or a wrong
  // secret.
  if (char const* wrong = login_refusal(answer)) {
    error.reason = FileInfoResult::authentication_failed;
    error.reason_text = Utilities::translation::translate(wrong);
  } else if (element_text(answer, "Code") == "NoSuchBucket") {
    // Takes the bucket from BucketName; when that element is absent the text ends after the
    // translated message.
    error.reason_text = bucket_missing(element_text(answer, "BucketName")).reason_text;
  }
  throw error;
}

http::Error bucket_missing(std::string const& bucket) {
  std::string const text = Utilities::translation::translate_utf8("s3_bucket_missing") + bucket;
  http::Error error(FileInfoResult::file_not_exist, text);
  // The reason text is the same message widened, so it reads the same wherever it is shown.
  error.reason_text = Utilities::util::string_to_wstring(text);
  return error;
}

std::string known_name(SshAccount const& account, ObjectKey const& object) {
  return known_name(account.url, account.user(), object.bucket, object.key);
}

std::int64_t header_seconds(Headers const& headers, char const* name) {
  auto const found = headers.find(name);
  if (found == headers.end()) return 0;
  // A negative parse result counts as unreadable and gives 0, the same as a missing header.
  std::int64_t const seconds = http::parse_date(found->second);
  return seconds < 0 ? 0 : seconds;
}

}  // namespace KVO_Core::s3
