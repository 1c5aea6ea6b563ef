// The small JSON documents of --json outputs: laid out by the commands, their texts quoted and
// escaped by the JSON library.
#pragma once

#include <string>

namespace frontend {

// `text` (UTF-8) as a JSON string literal with its quotes (Utilities::json::quoted).
std::string json_quoted(std::string const& text);

}  // namespace frontend
