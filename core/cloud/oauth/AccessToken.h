// Bearer tokens for the Google Drive, OneDrive and Dropbox accounts, whose password holds an
// OAuth refresh token. One cache for the process, keyed by account name; a refresh token that a
// provider rotates is used from then on and saved into the configuration file as it comes (never
// over a file that changed on disk since it was read: then once the file is read again).
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/cloud/oauth/Providers.h"
#include "core/cloud/oauth/TokenCache.h"
#include "core/config/Accounts.h"

namespace KVO_Core::oauth {

// A bearer token for the account, exchanged at its provider's token endpoint when none is cached
// with more than 60 s left. Throws http::Error (24 "access_token_expired" when the provider
// refuses the refresh token, unknown_error for an account whose store has no OAuth login) or the
// request layer's transport failures.
std::string access_token(SshAccount const& account);
// Drops the cached access token after a server refused it; true when one retry with a new token
// makes sense: the account (one with an OAuth login) had a cache entry or, with `refused`
// given, the refused token is no longer the cached one. A newer token that another request
// fetched meanwhile stays.
bool forget_access_token(SshAccount const& account, std::string const& refused = {});

// Tries again to save the rotated refresh tokens whose save was deferred (another writer held
// the configuration's lock, or the file changed on disk and is to be read again), without
// waiting for the lock: for a loop that serves no request, once a second or so.
void save_deferred_tokens();
// Saves every rotated refresh token not in the configuration yet, waiting a bounded while for
// another writer's lock and reading a changed file again first: for the end of the process, as
// the provider may have revoked the older token. An Error line names each account whose token
// could not be saved; those names are returned.
std::vector<std::string> save_tokens_before_exit();

// The grant of a token endpoint's JSON answer; a missing "access_token" throws the property
// tree's path error.
Grant grant_of(boost::property_tree::ptree const& answer);

}  // namespace KVO_Core::oauth
