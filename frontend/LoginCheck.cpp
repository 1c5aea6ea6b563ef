/*
 * Checks an account's login with one cheap authenticated request chosen by the account's kind.
 * login_refusal picks the check: SFTP for accounts the cloud store code does not handle, a listing
 * for S3, and a look at the root for the other cloud accounts. Each helper returns none on success
 * and a reason otherwise. login_refusal also turns any exception into a reason a person can read,
 * so callers only ever see an optional text.
 */
#include "frontend/LoginCheck.h"

#include <libssh/sftp.h>

#include "core/cloud/CloudStore.h"
#include "core/cloud/s3/S3Request.h"
#include "core/remote/SshSession.h"
#include "frontend/Command.h"
#include "utilities/FailureReasons.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::SshAccount;

// Looking at "." checks the folder the login lands in, not just the login itself. The attributes
// sftp_stat returns are freed once they have been seen.
std::optional<std::string> sftp_refusal(SshAccount const& account) {
  KVO_Core::SftpConnection const connection(account);
  sftp_attributes const home = sftp_stat(connection.sftp(), ".");
  if (!home) return text("fe_check_home_unreadable", {connection.error()});
  sftp_attributes_free(home);
  return std::nullopt;
}

// The element's text in an S3 error answer; empty when it has none.
std::string element_of(std::string const& answer, std::string const& name) {
  // Only the first occurrence of a tag without attributes is found. For example, with name "Code"
  // and answer "<Error><Code>X</Code>", the tag opens at 7 and the text starts at 7+4+2=13.
  std::size_t const open = answer.find("<" + name + ">");
  if (open == std::string::npos) return {};
  std::size_t const from = open + name.size() + 2;
  std::size_t const close = answer.find("</" + name + ">", from);
  return close == std::string::npos ? std::string() : answer.substr(from, close - from);
}

std::optional<std::string> s3_refusal(SshAccount const& account,
                                      std::vector<std::string> const& remote_paths) {
  // With an empty bucket the call lists the account's buckets rather than a bucket's keys.
  KVO_Core::s3::Call call{"GET", "", "", {}, {}};
  // The first path that names a bucket decides which bucket is used; later paths are not looked
  // at.
  for (std::string const& path : remote_paths) {
    call.bucket = KVO_Core::s3::object_key_of(path).bucket;
    if (!call.bucket.empty()) break;
  }
  // These parameters ask for the version 2 listing with at most one key, which keeps the check to
  // one small answer.
  if (!call.bucket.empty()) call.query = {{"list-type", "2"}, {"max-keys", "1"}};
  auto const request = KVO_Core::s3::request_for(account, call);
  // A request that brings no status counts as 0, which falls outside 2xx and takes the refusal
  // path.
  long const status = request->perform().value_or(0);
  // A 2xx answer that still carries an <Error> element is treated as a refusal.
  if (status >= 200 && status <= 299 && request->response.find("<Error>") == std::string::npos)
    return std::nullopt;
  // The store's own code says more than its status: a wrong key id, a wrong secret, a bucket
  // the key may not read.
  std::string const code = element_of(request->response, "Code");
  try {
    // s3::fail turns the answer into an http::Error. Its text is joined with the store's code, so
    // code AccessDenied and text T give "AccessDenied (T)".
    KVO_Core::s3::fail(*request, status);
  } catch (KVO_Core::http::Error const& e) {
    return code.empty() ? std::string(e.what()) : code + " (" + e.what() + ")";
  }
}

}  // namespace

std::optional<std::string> login_refusal(SshAccount const& account,
                                         std::vector<std::string> const& remote_paths,
                                         bool* host_key_refused) {
  try {
    if (!KVO_Core::cloud_store::handles(account)) return sftp_refusal(account);
    if (account.kind == SshAccount::S3) return s3_refusal(account, remote_paths);
    // A cloud account whose root cannot be looked at is reported as an empty address, not with a
    // server reason.
    if (!KVO_Core::cloud_store::stat(account, "/"))
      return text("fe_check_address_empty", {account.url});
    return std::nullopt;
  } catch (KVO_Core::RemoteFailure const& e) {
    // The flag is written only here. On success or on any other exception it keeps whatever value
    // the caller gave it.
    if (host_key_refused)
      *host_key_refused = e.reason == Utilities::FilesystemUtil::FileInfoResult::server_not_trusted;
    // The exception's own reason text wins over the generic message made from its reason code, and
    // the exception's text follows in parentheses.
    std::string why = Utilities::util::wstring_to_string(
        e.reason_text.empty() ? Utilities::FilesystemUtil::make_error_message(e.reason)
                              : e.reason_text);
    return why + " (" + e.what() + ")";
  } catch (std::exception const& e) {
    // Any other exception gives its text alone.
    return std::string(e.what());
  }
}

}  // namespace frontend
