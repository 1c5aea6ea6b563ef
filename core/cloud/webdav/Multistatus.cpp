/*
 * Turns a WebDAV multistatus answer into Response records. xml_depth_within scans the raw text
 * first, so the parser only ever sees text whose nesting is bounded. read_multistatus then parses
 * it, walks every response under multistatus and fills an Entry from each prop through read_prop.
 * Elements are matched by local name, whatever their prefix. href_path brings an href and a
 * request URL to the same form so that callers can compare them.
 */
#include "core/cloud/webdav/Multistatus.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "core/cloud/http/Request.h"
#include "utilities/Codecs.h"
#include "utilities/Util.h"

namespace KVO_Core::webdav {

namespace {

namespace pt = boost::property_tree;
using Utilities::FilesystemUtil::FileInfoResult;

// Drops any namespace prefix: "D:href" gives "href", and a name without a colon is returned whole.
std::string_view local_name(std::string_view name) {
  std::size_t const colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Children named `name` whatever their prefix, in document order.
std::vector<pt::ptree const*> children(pt::ptree const& node, std::string_view name) {
  std::vector<pt::ptree const*> found;
  for (auto const& [key, child] : node) {
    if (local_name(key) == name) found.push_back(&child);
  }
  return found;
}

// Gives the first match in document order, or nullptr when there is none.
pt::ptree const* first_child(pt::ptree const& node, std::string_view name) {
  for (auto const& [key, child] : node) {
    if (local_name(key) == name) return &child;
  }
  return nullptr;
}

// The last path segment, decoded only after the split: "/dav/a%20b/" trims to "/dav/a%20b", then
// "a%20b", then "a b".
std::string name_of(std::string const& href) {
  std::string const trimmed = Utilities::util::without_trailing_chars(href, '/');
  std::size_t const slash = trimmed.rfind('/');
  return Utilities::percent::decoded(slash == std::string::npos ? trimmed
                                                                : trimmed.substr(slash + 1));
}

// A later call can overwrite size and time, but it never clears is_dir.
void read_prop(pt::ptree const& prop, Entry& entry) {
  if (pt::ptree const* type = first_child(prop, "resourcetype")) {
    if (first_child(*type, "collection")) entry.is_dir = true;
  }
  if (pt::ptree const* length = first_child(prop, "getcontentlength")) {
    std::string const text = Utilities::util::trimmed(length->data());
    // Only plain digits after trimming are taken, so "+5", "-1" and "12a" leave size as it was.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      try {
        entry.size = std::stoull(text);
      } catch (std::exception const&) {  // out of range: size stays
      }
    }
  }
  if (pt::ptree const* modified = first_child(prop, "getlastmodified")) {
    std::int64_t const time = http::parse_date(modified->data());
    // A parsed time below 1 leaves mtime untouched.
    if (time >= 1) entry.mtime = time;
  }
}

[[noreturn]] void not_xml(std::string const& why) {
  throw http::Error(FileInfoResult::unknown_error, "PROPFIND answer is not XML: " + why);
}

}  // namespace

// Counts only opening tags that are not self-closed, and a closing tag never takes the depth below
// zero. "<a><b/></a>" reaches depth 1, so it passes with max_depth 1.
bool xml_depth_within(std::string const& xml, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    std::size_t const at = xml.find(end, i);
    i = at == std::string::npos ? xml.size() : at + end.size();
  };
  while ((i = xml.find('<', i)) != std::string::npos) {
    std::string_view const rest = std::string_view(xml).substr(i);
    if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<!")) {
      skip_past(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skip_past(">");
    } else {
      // An opening tag; quoted attribute values may hold '>'.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < xml.size(); ++j) {
        char const c = xml[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // A tag ending in "/>" adds no depth. A tag that never closes counts, and it ends the scan.
      bool const closed = j < xml.size() && j > i + 1 && xml[j - 1] == '/';
      if (!closed && ++depth > max_depth) return false;
      i = j < xml.size() ? j + 1 : xml.size();
    }
  }
  return true;
}

std::vector<Response> read_multistatus(std::string const& xml, std::size_t max_responses) {
  if (!xml_depth_within(xml, MAX_XML_DEPTH)) {
    not_xml("nested deeper than " + std::to_string(MAX_XML_DEPTH) + " levels");
  }
  pt::ptree document;
  try {
    std::istringstream in(xml);
    pt::read_xml(in, document);
  } catch (pt::xml_parser_error const& e) {
    not_xml(e.message());
  }
  std::vector<Response> result;
  pt::ptree const* multistatus = first_child(document, "multistatus");
  // Text without a multistatus element gives an empty vector, not an error.
  if (!multistatus) return result;
  for (pt::ptree const* response : children(*multistatus, "response")) {
    pt::ptree const* href = first_child(*response, "href");
    // A response without an href is dropped and does not count toward the cap.
    if (!href) continue;
    // The check runs before the push, so the response after the first max_responses throws.
    if (result.size() == max_responses) {
      throw http::Error(
          FileInfoResult::unknown_error,
          "PROPFIND answer holds more than " + std::to_string(max_responses) + " entries");
    }
    Response item{Utilities::util::trimmed(href->data()), {}};
    item.entry.name = name_of(item.href);
    if (pt::ptree const* status = first_child(*response, "status"))
      item.status = status_code(status->data());
    // Every propstat's prop is read, whatever that propstat's status.
    for (pt::ptree const* propstat : children(*response, "propstat")) {
      if (pt::ptree const* prop = first_child(*propstat, "prop")) read_prop(*prop, item.entry);
    }
    result.push_back(std::move(item));
  }
  return result;
}

// "HTTP/1.1 507 Insufficient Storage" gives "507". "HTTP/1.1 200" has no second blank, so the code
// runs to the end. Anything that is not exactly three digits gives 0.
long status_code(std::string const& line) {
  std::string const text = Utilities::util::trimmed(line);
  std::size_t const blank = text.find(' ');
  if (!text.starts_with("HTTP/") || blank == std::string::npos) return 0;
  std::size_t const end = text.find(' ', blank + 1);
  std::string const code = text.substr(blank + 1, end == std::string::npos ? end : end - blank - 1);
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(code);
}

std::string href_path(std::string const& href) {
  std::string_view text = href;
  text = text.substr(0, text.find_first_of("?#"));
  if (std::size_t const scheme = text.find("://"); scheme != std::string_view::npos) {
    std::size_t const path = text.find('/', scheme + 3);
    text = path == std::string_view::npos ? std::string_view() : text.substr(path);
  }
  std::string decoded = Utilities::percent::decoded(text);
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

}  // namespace KVO_Core::webdav
