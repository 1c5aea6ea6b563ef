// Texts of a configuration entry that the read's lines look at, before or without reading it.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace KVO_Core::entry_texts {

// The text of `key` for naming an entry in a line; empty when it is missing or no text.
std::wstring plain_text(boost::property_tree::wptree const& entry, wchar_t const* key);

// Whether the password `key` stands in the file as it is typed: not empty and not in the stored
// form.
bool plain_password(boost::property_tree::wptree const& entry, wchar_t const* key);

}  // namespace KVO_Core::entry_texts
