// Running S3 calls: a signed http::Request for a Call, and the three ways its answer is read
// (nothing, an XML document, or the answer's headers). Error answers become http::Error whose
// text is "S3 HTTP ", the status and the server's message, without the URL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/cloud/http/Request.h"
#include "core/cloud/s3/S3Address.h"
#include "core/config/Accounts.h"

namespace KVO_Core::s3 {

using http::Headers;
using http::note_header;

// Constructed and signed, ready for a payload, a header callback and perform(). Throws
// http::Error unknown_error before anything is sent when the account's address is not allowed.
std::unique_ptr<http::Request> request_for(SshAccount const& account, Call const& call);
// Runs a call whose answer carries nothing; a PUT goes with an empty body. Throws on any error
// answer, and on a 200 that holds an error document.
void send(SshAccount const& account, Call const& call);
// Runs a call whose answer is an XML document and gives it parsed.
boost::property_tree::ptree answered_xml(SshAccount const& account, Call const& call);
// The XML document of a request already performed, with the status it gave.
boost::property_tree::ptree answer_xml(http::Request const& request,
                                       std::optional<long> const& status);
// The message id that says which half of the login an error answer refused (the key id or the
// secret); null for any other answer.
char const* login_refusal(std::string const& answer);
// Throws the http::Error of an error answer; a refused login as authentication_failed, with the
// half of it that was wrong as its reason text.
[[noreturn]] void fail(http::Request const& request, long status);
// The error of a bucket that is not there, which says so wherever it is shown.
http::Error bucket_missing(std::string const& bucket);
// The name an object of the account is remembered by (KnownTimes).
std::string known_name(SshAccount const& account, ObjectKey const& object);
// The Unix seconds of a date header of an answer; 0 when it is missing or unreadable.
std::int64_t header_seconds(Headers const& headers, char const* name);
}  // namespace KVO_Core::s3
