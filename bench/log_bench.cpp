// log_bench [THREADS] [LINES_PER_THREAD] [FOLDER]: durable Info lines per second from several
// threads logging at once into one file (FOLDER, default the current one), and from one thread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `threads` threads, each logging `lines` Info lines through one shared Logging object, and
// returns all the lines divided by the elapsed seconds.
double lines_per_second(fs::path const& file, int threads, int lines) {
  // Removing the file first means each measure starts on an empty file, and both calls from main
  // can reuse the same path.
  fs::remove(file);
  Utilities::Logging logger;
  logger.set_log_file_path_name(Utilities::from_path(file));
  auto const start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i)
        logger.log(Utilities::LogLevel::Info,
                   "worker " + std::to_string(t) + " copied file " + std::to_string(i));
    });
  for (auto& w : workers) w.join();
  // The clock stops after every worker has joined but before close_file, so the work done on close
  // is not timed.
  double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
  logger.close_file();
  fs::remove(file);
  return threads * lines / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_load();
  int const threads = argc > 1 ? std::atoi(argv[1]) : 8;
  int const lines = argc > 2 ? std::atoi(argv[2]) : 2000;
  fs::path const folder = argc > 3 ? fs::path(argv[3]) : fs::current_path();
  // The process id in the name keeps runs started at the same time from writing into one file.
  fs::path const file = folder / ("log_bench." + std::to_string(::getpid()) + ".log");
  std::printf("%d threads x %d lines: %.0f lines/s\n", threads, lines,
              lines_per_second(file, threads, lines));
  std::printf("1 thread x %d lines: %.0f lines/s\n", lines, lines_per_second(file, 1, lines));
  return 0;
}
