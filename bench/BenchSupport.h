// What the side-by-side benchmarks share: sizes from the command line, running a peer tool in
// place of a child process, and checking that a copy holds the source's bytes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// Replaces the (child) process with the tool; 127 when it cannot be started.
inline int exec(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

// A byte count with an optional suffix K, M or G (binary).
inline std::uint64_t parse_size(std::string text) {
  std::uint64_t factor = 1;
  switch (text.empty() ? '\0' : text.back()) {
    case 'K':
    case 'k':
      factor = 1ull << 10;
      break;
    case 'M':
    case 'm':
      factor = 1ull << 20;
      break;
    case 'G':
    case 'g':
      factor = 1ull << 30;
      break;
    default:
      break;
  }
  if (factor != 1) text.pop_back();
  return std::stoull(text) * factor;
}

inline bool same_content(std::filesystem::path const& a, std::filesystem::path const& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0) return false;
  }
  return x.eof() && y.eof();
}

// The files below the root, relative to it, in order.
inline std::vector<std::filesystem::path> files_below(std::filesystem::path const& root) {
  std::vector<std::filesystem::path> out;
  for (auto const& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// The copy holds the source's files byte for byte, and no other file.
inline bool same_tree(std::filesystem::path const& source, std::filesystem::path const& copy) {
  std::error_code e;
  if (!std::filesystem::is_directory(source, e) || !std::filesystem::is_directory(copy, e))
    return false;
  std::vector<std::filesystem::path> const files = files_below(source);
  if (files != files_below(copy)) return false;
  return std::all_of(files.begin(), files.end(),
                     [&](auto const& f) { return same_content(source / f, copy / f); });
}

// A file of `size` bytes no compression or deduplication shortens, different for each seed.
inline void write_random(std::filesystem::path const& file, std::uint64_t size, unsigned seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 14);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (static_cast<std::uint64_t>(seed) << 32 | seed);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    std::uint64_t const n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// A best time kept as NOT_VALID until a valid run gave one.
inline constexpr double NOT_VALID = 1e300;

inline std::string shown_time(double t) {
  char text[32];
  std::snprintf(text, sizeof text, t < NOT_VALID ? "%7.3f s" : "not valid", t);
  return text;
}

// a / b, or a dash when either is not valid.
inline std::string shown_ratio(double a, double b) {
  char text[32];
  std::snprintf(text, sizeof text, a < NOT_VALID && b < NOT_VALID ? "%5.2f" : "  -  ", a / b);
  return text;
}

// The text in single quotes for a POSIX shell.
inline std::string shell_quoted(std::string const& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the command writes to its standard output.
inline std::string output_of(std::string const& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// The machine's load when the bench starts: rows are read against it.
inline void print_load() {
  std::ifstream in("/proc/loadavg");
  std::ostringstream text;
  text << in.rdbuf();
  std::printf("load average at start: %s", text.str().c_str());
  std::fflush(stdout);
}

}  // namespace bench
