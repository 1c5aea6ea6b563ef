// A QR code drawn with text, for a phone's camera to read off the terminal.
#pragma once

#include <string>

namespace frontend {

// The QR code of `content` as lines of half-block characters (two modules per line, a quiet
// zone of two modules around it), dark on light; empty when the content cannot be encoded.
std::string qr_text(std::string const& content);

}  // namespace frontend
