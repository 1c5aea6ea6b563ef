/*
 * Performs one form POST to a provider's token endpoint and turns the reply into a property tree
 * or an http::Error. The caller's form gets the client id and any secret appended, and the request
 * can be stopped. The reply is depth-checked and parsed as JSON before its status is judged. A
 * JSON refusal carries the caller's reason unless the status maps to a more specific one, and its
 * message takes the provider's own error text.
 */
#include "core/cloud/oauth/TokenAnswer.h"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/http/Request.h"
#include "core/config/JsonDepth.h"
#include "utilities/Codecs.h"
#include "utilities/Translation.h"

namespace KVO_Core::oauth {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// Any failure, whether from the depth check or the parser, becomes nullopt, so the caller can tell
// a non-JSON reply apart.
std::optional<boost::property_tree::ptree> parsed(std::string const& text) {
  try {
    check_json_depth(text);
    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

}  // namespace

boost::property_tree::ptree token_answer(Settings const& settings, std::string const& form,
                                         FileInfoResult reason) {
  using Utilities::translation::translate_utf8;
  // The address is checked before the body, which may hold the secret, is built or sent.
  webdav::require_allowed(settings.token_url);
  std::string body = form + "&client_id=" + Utilities::percent::encoded(settings.client_id);
  if (!settings.client_secret.empty()) {
    body += "&client_secret=" + Utilities::percent::encoded(settings.client_secret);
  }
  http::Request request(settings.token_url, "POST");
  request.header("Content-Type: application/x-www-form-urlencoded");
  request.body(body);
  // A pass that is stopped (the service ends) must not wait for a slow endpoint.
  request.stop_when_asked();
  auto const status = request.perform();
  // An empty status means the request was stopped rather than answered.
  if (!status)
    throw http::Error(Utilities::FilesystemUtil::connection_lost, "the token request was stopped");

  auto answer = parsed(request.response);
  if (!answer) {
    // The request layer judges the status first; a reply it lets through but cannot parse ends as
    // unknown_error.
    request.expect_success(status);
    throw http::Error(Utilities::FilesystemUtil::unknown_error, "the token answer is not JSON");
  }
  if (status && *status == 200) return *answer;

  // The three generic reasons keep the caller's `reason`; any other mapped reason replaces it.
  auto const mapped = http::reason_of(status.value_or(0), request.response);
  if (mapped != Utilities::FilesystemUtil::authentication_failed &&
      mapped != Utilities::FilesystemUtil::unknown_error &&
      mapped != Utilities::FilesystemUtil::permission_denied) {
    reason = mapped;
  }
  auto detail = answer->get<std::string>("error_description", "");
  // "error" is used only when the key "error_description" is absent, even if present but empty;
  // for example {"error":"invalid_grant"} gives the detail "invalid_grant".
  if (!answer->get_child_optional("error_description"))
    detail = answer->get<std::string>("error", "");
  throw http::Error(reason, translate_utf8("google_login_refused") + detail);
}

}  // namespace KVO_Core::oauth
