/*
 * Builds pieces of the link's one-line JSON replies, leaving all string quoting to the shared
 * quoting utility.
 */
#include "core/devicelink/LinkJson.h"

#include "utilities/JsonString.h"

namespace KVO_Core::link_json {

std::string string(std::string const& utf8) { return Utilities::json::quoted(utf8); }

std::string error_line(std::string const& reason) {
  return "{\"type\":\"error\",\"reason\":" + string(reason) + "}\n";
}

}  // namespace KVO_Core::link_json
