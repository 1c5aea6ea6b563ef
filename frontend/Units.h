// Sizes as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace frontend {

// Decimal units with one digit after the decimal mark: "0 B", "512 B", "1.5 kB", "12.3 MB", "4.0
// GB"
// ("1,5 kB" in German).
std::string size_text(std::uint64_t bytes);

}  // namespace frontend
