#include "frontend/QrText.h"

#include <qrencode.h>

#include <memory>

namespace frontend {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int QUIET = 2;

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
  // Light modules are drawn and dark ones left blank: most terminals show light text on a dark
  // ground, and a reader needs dark modules on a light one.
  std::string out;
  for (int y = -QUIET; y < width + QUIET; y += 2) {
    for (int x = -QUIET; x < width + QUIET; ++x) {
      bool const top = !dark(x, y);
      bool const bottom = y + 1 < width + QUIET && !dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace frontend
