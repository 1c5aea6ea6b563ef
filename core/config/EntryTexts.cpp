/*
 * Reads one child of a configuration entry as plain text, and tells whether a password child holds
 * typed text rather than the encrypted form.
 */
#include "core/config/EntryTexts.h"

#include "core/config/PasswordCrypto.h"
#include "utilities/Util.h"

namespace KVO_Core::entry_texts {

using Tree = boost::property_tree::wptree;

std::wstring plain_text(Tree const& entry, wchar_t const* key) {
  auto found = entry.find(key);
  // A key with children of its own counts as no text and gives empty.
  return found == entry.not_found() || !found->second.empty() ? std::wstring()
                                                              : found->second.data();
}

bool plain_password(Tree const& entry, wchar_t const* key) {
  auto found = entry.find(key);
  if (found == entry.not_found() || !found->second.empty()) return false;
  std::wstring const& text = found->second.data();
  return !text.empty() && !passwordcrypto::is_encrypted(Utilities::util::wstring_to_string(text));
}

}  // namespace KVO_Core::entry_texts
