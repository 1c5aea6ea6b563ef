#include "frontend/QrText.h"

#include <qrencode.h>
#include <unistd.h>

#include <memory>

namespace frontend {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Readers need four light modules around the symbol to find its edge.
constexpr int QUIET = 4;
// Black on white, in the eight colours every terminal has.
constexpr char const DARK_ON_LIGHT[] = "\x1b[30;47m";
constexpr char const COLOURS_OFF[] = "\x1b[0m";

}  // namespace

std::string qr_text(std::string const& content) {
  std::unique_ptr<QRcode, QrFree> const code(
      QRcode_encodeString8bit(content.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return {};
  int const width = code->width;
  auto const dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // With colours of its own a block is drawn where a module is dark. Without, the light modules
  // are drawn and the dark ones left blank: most terminals show light text on a dark ground.
  bool const coloured = ::isatty(STDOUT_FILENO) == 1;
  std::string out;
  for (int y = -QUIET; y < width + QUIET; y += 2) {
    if (coloured) out += DARK_ON_LIGHT;
    for (int x = -QUIET; x < width + QUIET; ++x) {
      bool const bottom_row = y + 1 < width + QUIET;
      bool const top = dark(x, y) == coloured;
      bool const bottom = bottom_row && dark(x, y + 1) == coloured;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (coloured) out += COLOURS_OFF;
    out += '\n';
  }
  return out;
}

}  // namespace frontend
