#include "frontend/Units.h"

#include <cstdio>
#include <string_view>

#include "frontend/Command.h"

namespace frontend {

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return text("fe_size_bytes", {std::to_string(bytes)});
  static char const* const units[] = {"fe_size_kb", "fe_size_mb", "fe_size_gb",
                                      "fe_size_tb", "fe_size_pb", "fe_size_eb"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.1f", value);
  // The whole part and the tenths apart (whatever mark the C locale put between them): the
  // language of the texts puts its own.
  std::string_view const number(digits);
  std::size_t const point = number.find_first_not_of("0123456789");
  return text(units[unit],
              {std::string(number.substr(0, point)), std::string(number.substr(point + 1))});
}

}  // namespace frontend
