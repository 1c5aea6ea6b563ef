// The small JSON documents of --json outputs, built by hand: texts quoted and escaped.
#pragma once

#include <string>

namespace frontend {

// `text` (UTF-8) as a JSON string literal with its quotes.
std::string json_quoted(std::string const& text);

}  // namespace frontend
