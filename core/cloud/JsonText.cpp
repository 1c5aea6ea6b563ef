/*
 * Wraps Utilities::json::quoted so store code builds JSON string literals through one function.
 */
#include "core/cloud/JsonText.h"

#include "utilities/JsonString.h"

namespace KVO_Core::cloud_json {

std::string json_text(std::string_view text) { return Utilities::json::quoted(text); }

}  // namespace KVO_Core::cloud_json
