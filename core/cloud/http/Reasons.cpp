/*
 * Maps libcurl transport codes and HTTP error statuses to FileInfoResult reasons. transport_reason
 * groups curl codes into resolve, connect, lost-connection, timeout and trust failures. reason_of
 * picks by status, and for 403, 409 and 413 searches the answer body for quota wording, so that a
 * full remote store is told apart from a permission, conflict or size failure. Any code or status
 * not listed becomes unknown_error.
 */
#include "core/cloud/http/Reasons.h"

#include <curl/curl.h>

#include <array>
#include <string_view>

#include "utilities/Util.h"

namespace KVO_Core::http {

using Utilities::FilesystemUtil::FileInfoResult;

namespace {

// True when any phrase appears anywhere in the answer, regardless of case; an empty answer gives
// false.
bool names_quota(std::string const& answer) {
  static constexpr std::array<std::string_view, 6> phrases = {
      "insufficient_space", "insufficient storage", "storagequotaexceeded",
      "quotalimitreached",  "quotaexceeded",        "quota exceeded"};
  // The phrases are all lower case, so lowering the answer once makes the match case-insensitive;
  // "StorageQuotaExceeded" matches "storagequotaexceeded".
  std::string const lower = Utilities::util::lowercase(answer);
  for (std::string_view phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

FileInfoResult transport_reason(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return FileInfoResult::network_unavailable;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return FileInfoResult::server_connect_failed;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return FileInfoResult::connection_lost;
    case CURLE_OPERATION_TIMEDOUT:
      return FileInfoResult::connection_timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FileInfoResult::server_not_trusted;
    default:
      return FileInfoResult::unknown_error;
  }
}

FileInfoResult reason_of(long status, std::string const& answer) {
  switch (status) {
    case 401:
      return FileInfoResult::authentication_failed;
    case 403:
      return names_quota(answer) ? FileInfoResult::remote_storage_full
                                 : FileInfoResult::permission_denied;
    case 404:
      return FileInfoResult::file_not_exist;
    case 405:
    case 501:
      return FileInfoResult::unsupported_operation;
    // A 409 without quota wording stays unknown_error.
    case 409:
      return names_quota(answer) ? FileInfoResult::remote_storage_full
                                 : FileInfoResult::unknown_error;
    case 413:
      return names_quota(answer) ? FileInfoResult::remote_storage_full
                                 : FileInfoResult::file_too_large;
    case 414:
      return FileInfoResult::path_too_long;
    // Rate limiting (429) is grouped with the gateway and overload statuses.
    case 429:
    case 502:
    case 503:
    case 504:
      return FileInfoResult::server_unavailable;
    case 507:
      return FileInfoResult::remote_storage_full;
    default:
      return FileInfoResult::unknown_error;
  }
}

}  // namespace KVO_Core::http
