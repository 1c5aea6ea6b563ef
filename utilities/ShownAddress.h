// An address as a person or a log may see it: a password written into its user information
// ("https://me:secret@host/") must reach neither a screen, nor a log, nor a status file.
#pragma once

#include <string>

namespace Utilities {

// `url` with the password of its user information replaced by "***" ("https://me:***@host/");
// user information without a colon may be a token and is replaced whole ("https://***@host/").
// Any other text is given back as it is.
std::string shown_address(std::string const& url);

}  // namespace Utilities
