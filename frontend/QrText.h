// A QR code drawn with text, for a phone's camera to read off the terminal.
#pragma once

#include <string>

namespace frontend {

// The QR code of `content` as lines of half-block characters (two modules per line, a quiet zone
// of four modules around it); empty when the content cannot be encoded. When standard output is
// a terminal every line sets black on white itself, so that the code reads the same on a light and
// a dark terminal; otherwise the lines are plain text drawn for a dark ground.
std::string qr_text(std::string const& content);

}  // namespace frontend
