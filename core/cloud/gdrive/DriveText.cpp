/*
 * Quotes text for Drive queries and builds an account's files endpoint address.
 */
#include "core/cloud/gdrive/DriveText.h"

#include "core/cloud/AddressAllowed.h"

namespace KVO_Core::google_drive {

std::string query_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Backslash and quote are escaped: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string files_url(SshAccount const& account, std::string const& suffix, bool upload) {
  // For an upload, /upload comes before /drive/v3/files.
  return webdav::require_allowed(account.url) + (upload ? "/upload" : "") + "/drive/v3/files" +
         suffix;
}

}  // namespace KVO_Core::google_drive
