/*
 * Quotes UTF-8 text as JSON string literals for --json outputs.
 */
#include "frontend/JsonOut.h"

#include "utilities/JsonString.h"

namespace frontend {

std::string json_quoted(std::string const& text) { return Utilities::json::quoted(text); }

}  // namespace frontend
