// Reads and writes a configuration of 10,000 sync items and times both, next to Python's json
// module loading and dumping the same file. Run: bench_config_load [items]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchSupport.h"
#include "core/config/Config.h"
#include "utilities/Paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock since start, as a fraction, so a wall-clock change cannot
// skew a measure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The JSON text of one sync item, with i written into its name, source and target so that no two
// items are the same; for i = 7 they are "item 7", "/home/me/source/7" and "/backup/target/7".
// Every flag value is a string.
std::string item(int i) {
  std::string n = std::to_string(i);
  return R"({"compareitems": {"size": "true", "time": "true", "content": "false",
      "timeToleranceSeconds": "2"}, "exclusions": ["*.tmp", "~*"],
    "syncflags": {"delAftercopy": "false", "twoWaySync": "true", "copyWhenTargetNewer": "false",
      "fatherSonPrinciple": "true", "maxGenerations": "3", "encryptTarget": "false",
      "maxFileMB": "0", "scheduleLimited": "false", "scheduleFrom": "0", "scheduleUntil": "0",
      "scheduleDays": "127", "syncDeletions": "true", "backupProof": "false",
      "syncEmptyFiles": "false", "warnIfUnreachable": "true", "trackMoves": "false",
      "conflictCopies": "true", "watchChanges": "false", "symlinks": "fileContent",
      "enabled": "true"},
    "name": "item )" +
         n + R"(", "type": "Verzeichnisbaum", "source": "/home/me/source/)" + n +
         R"(", "sourceType": "filesystem", "target": "/backup/target/)" + n +
         R"(", "targetType": "filesystem", "wildcard": "*", "SyncCycle": "60"})";
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_load();
  // With atoi, text that is not a number gives 0, which writes an empty item array.
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto home =
      std::filesystem::temp_directory_path() / ("config-bench-" + std::to_string(::getpid()));
  // HOME and XDG_CACHE_HOME point into this per-process folder, so anything resolved from them
  // during the run lands in the folder that is removed at the end.
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  auto file = home / "items.json";
  {
    std::ofstream out(file);
    out << "{\"Syncitems\": [";
    // Only the first item is preceded by a bare newline and each later one by ",\n", so the array
    // never ends with a comma.
    for (int i = 0; i < count; ++i) out << (i ? ",\n" : "\n") << item(i);
    out << "]}\n";
  }
  std::printf("%d items, %ju bytes\n", count,
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)));

  // Config is one shared object, so the second read below goes into the same instance and its item
  // count is the one checked against count.
  auto* config = KVO_Core::Config::instance();
  auto start = Clock::now();
  bool read = config->read(Utilities::from_path(file));
  double read_s = seconds_since(start);
  start = Clock::now();
  bool written = config->write(Utilities::from_path(home / "written.json"));
  double write_s = seconds_since(start);
  std::printf("pellimoravin read  %.3f s (%s, %zu items)\n", read_s, read ? "ok" : "FAILED",
              config->syncitems().size());
  std::printf("pellimoravin write %.3f s (%s)\n", write_s, written ? "ok" : "FAILED");
  // The file as the service itself writes it (one value a line, indented) read back.
  auto written_file = home / "written.json";
  start = Clock::now();
  bool reread = config->read(Utilities::from_path(written_file));
  double reread_s = seconds_since(start);
  std::printf(
      "pellimoravin read of its own file (%ju bytes) %.3f s (%s, %zu items)\n",
      static_cast<std::uintmax_t>(std::filesystem::file_size(written_file)), reread_s,
      reread && config->syncitems().size() == static_cast<std::size_t>(count) ? "ok" : "FAILED",
      config->syncitems().size());
  // The peer writes through its own stdout, so without this flush buffered lines could appear
  // after its lines when output goes to a pipe or file.
  std::fflush(stdout);  // before the peer's lines

  // A Python one-liner that times json.load of the same input and json.dump of it with indent=4,
  // then prints both times.
  std::string peer = "python3 -c \"import json,time;t=time.monotonic();d=json.load(open('" +
                     file.string() +
                     "'));r=time.monotonic()-t;t=time.monotonic();json.dump(d,open('" +
                     (home / "peer.json").string() +
                     "','w'),indent=4);print('python json  read  %.3f s\\npython json  write %.3f "
                     "s'%(r,time.monotonic()-t))\"";
  int peer_status = std::system(peer.c_str());
  std::filesystem::remove_all(home);
  // The exit status is 0 only when all three reads and writes and the peer succeeded; the
  // item-count check after the reread changes only the printed word.
  return read && written && reread && peer_status == 0 ? 0 : 1;
}
