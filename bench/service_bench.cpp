// service_bench [--only latency,idle,pass,sizes] [--idle-seconds N] [--files N] [--samples N]
//               [--rounds N] [--unison no]
//               [--log-level Info] [--settings defaults,warning,two-way]
// Runs the real service binary (tessvald, found beside this program) with HOME in a temporary
// folder and measures what a user notices: how long a change takes to reach the target, how much
// CPU an idle service burns, and passes over a large tree beside rsync and unison on the same
// trees in the same run: the first copy, the pass that settles the pairs read equal, no change,
// 1% changed and (with libfaketime) the pass a day later, when the pairs are due to be read
// again, for a one-way item at the defaults, a one-way item at log level Warning compared by size
// and time, and a two-way item, with the peak memory of each row; and a first two-way pass over
// files all of one size beside one over files of sizes spread as the other trees'. The service is
// measured only by what it shows from outside: the target's files, its status files (a pass is
// timed from the service's start to the status file its item's run writes), its log, its threads in
// /proc and its resource use when it ends. --log-level sets the latency and idle services; the
// passes name their own.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

namespace {

using namespace service_process;

struct Options {
  std::string only = "latency,idle,pass,sizes";
  int idle_seconds = 60;
  int files = 10000;
  int samples = 10;
  int rounds = 3;  // passes a row's median is taken over
  bool with_unison = true;
  std::string log_level = "Info";
  std::string settings = "defaults,warning,two-way";
  bool wants(char const* part) const { return only.find(part) != std::string::npos; }
};

// ---- trees ------------------------------------------------------------------------------------

std::vector<fs::path> files_below(fs::path const& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path().lexically_relative(root));
  std::sort(out.begin(), out.end());
  return out;
}

// Every source file is in the target with the same size (and contents when asked), and the
// target holds no other file.
bool same_tree(fs::path const& source, fs::path const& target, bool contents) {
  std::vector<fs::path> const a = files_below(source);
  std::vector<fs::path> const b = files_below(target);
  if (a != b) return false;
  for (fs::path const& rel : a) {
    std::error_code e1, e2;
    if (fs::file_size(source / rel, e1) != fs::file_size(target / rel, e2) || e1 || e2)
      return false;
    if (contents && read_text(source / rel) != read_text(target / rel)) return false;
  }
  return true;
}

// ---- CPU of a process and its threads ---------------------------------------------------------

// Fields after the command's closing parenthesis of a /proc stat line.
std::vector<std::string> stat_fields(fs::path const& file, std::string* comm = nullptr) {
  std::string const text = read_text(file);
  auto const open = text.find('(');
  auto const close = text.rfind(')');
  if (close == std::string::npos) return {};
  if (comm && open != std::string::npos) *comm = text.substr(open + 1, close - open - 1);
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// utime + stime of the whole process, in clock ticks.
std::uint64_t process_ticks(pid_t pid) {
  auto const f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (f.size() < 13) return 0;
  return std::stoull(f[11]) + std::stoull(f[12]);  // fields 14 and 15 of the line
}

struct ThreadUse {
  std::string comm;
  std::uint64_t runtime_ns = 0;
  std::uint64_t switches = 0;
};

std::map<int, ThreadUse> thread_use(pid_t pid) {
  std::map<int, ThreadUse> out;
  std::error_code ec;
  for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    int const tid = std::atoi(entry.path().filename().c_str());
    ThreadUse use;
    stat_fields(entry.path() / "stat", &use.comm);
    std::istringstream sched(read_text(entry.path() / "schedstat"));
    sched >> use.runtime_ns;
    std::istringstream status(read_text(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        use.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    out[tid] = use;
  }
  return out;
}

// ---- peers ------------------------------------------------------------------------------------

struct Finished {
  int exit_code = -1;  // -1: ended by a signal
  double seconds = 0;
  long peak_rss_kib = 0;  // of the largest of its processes (rsync runs three)
};

// Runs a command with extra environment, its output to `log`, and waits for it. The peak memory
// is taken by GNU time where it is there: a process forked from this one and then made the
// command would count this program's own memory at the fork as its peak.
Finished run(std::vector<std::string> const& argv, std::vector<std::string> const& env,
             fs::path const& log) {
  char const* const timer = "/usr/bin/time";
  bool const timed = ::access(timer, X_OK) == 0;
  fs::path const peak_file = log.string() + ".peak";
  std::vector<std::string> command;
  if (timed) command = {timer, "-f", "%M", "-o", peak_file.string(), "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  auto const start = Steady::now();
  pid_t const pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (std::string const& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (std::freopen(log.c_str(), "a", stdout) == nullptr) ::_exit(126);
    ::dup2(::fileno(stdout), 2);
    std::vector<char*> args;
    for (std::string const& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage use {};
  if (::wait4(pid, &status, 0, &use) != pid)
    throw std::runtime_error(argv[0] + ": cannot wait for it");
  double const took = seconds(Steady::now() - start);
  long peak = use.ru_maxrss;
  if (timed) {
    // The last line: one before it tells of a command ended by a signal.
    std::istringstream lines(read_text(peak_file));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) peak = std::atol(line.c_str());
    fs::remove(peak_file);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took, peak};
}

// rsync mirrors the source one-way, unison keeps it and its own target in step two-way; each has
// its own target. A run counts only once its exit code is 0 and its target equals the source.
class Peers {
 public:
  Peers(fs::path const& work, fs::path source)
      : source_(std::move(source)),
        rsync_target_(work / "rsync-target"),
        unison_target_(work / "unison-target"),
        unison_dir_(work / "unison-archive"),
        home_(work / "peer-home"),
        log_(work / "peers.log") {
    fs::create_directories(unison_dir_);
    fs::create_directories(home_);
    fs::create_directories(unison_target_);
  }

  Finished rsync() {
    return checked(
        "rsync", {"rsync", "-a", "--delete", source_.string() + "/", rsync_target_.string() + "/"},
        rsync_target_);
  }
  Finished unison() {
    return checked("unison",
                   {"unison", source_.string(), unison_target_.string(), "-batch", "-times",
                    "-silent", "-ui", "text", "-confirmbigdel=false"},
                   unison_target_);
  }

 private:
  Finished checked(char const* name, std::vector<std::string> const& argv, fs::path const& target) {
    std::vector<std::string> const env{"HOME=" + home_.string(), "UNISON=" + unison_dir_.string()};
    ::sync();  // what the tool before wrote is not flushed in this one's time
    Finished const done = run(argv, env, log_);
    if (done.exit_code != 0)
      throw std::runtime_error(std::string(name) + " failed with exit code " +
                               std::to_string(done.exit_code) + ", see " + log_.string());
    if (!same_tree(source_, target, true))
      throw std::runtime_error(std::string(name) + ": " + target.string() +
                               " differs from the source");
    return done;
  }

  fs::path source_, rsync_target_, unison_target_, unison_dir_, home_, log_;
};

// ---- the measurements -------------------------------------------------------------------------

// How the service's item is set for one series of passes.
struct PassSetting {
  char const* key;  // as --settings names it
  char const* label;
  char const* log_level;
  bool quick_check;
  bool two_way;
};

constexpr PassSetting PASS_SETTINGS[] = {
    {"defaults", "one-way at the defaults: log Info, compare contents", "Info", false, false},
    {"warning", "one-way, log Warning, compare size+time", "Warning", true, false},
    {"two-way", "two-way at the defaults: log Info, compare contents", "Info", false, true},
};

double kib_to_mib(long kib) { return static_cast<double>(kib) / 1024.0; }

class Bench {
 public:
  Bench(fs::path program, fs::path work, Options options)
      : program_(std::move(program)), work_(std::move(work)), options_(std::move(options)) {}

  void latency() {
    std::printf("\n== latency from a change in the source to the synchronised target ==\n");
    latency_of("SyncCycle 1, not watched", 1, false, false, 2.0);
    latency_of("watched, rewritten in place", 3600, true, false, 3.5);
    latency_of("watched, replaced by rename", 3600, true, true, 3.5);
  }

  void idle() {
    std::printf("\n== CPU of an idle service over %d s (%% of one core) ==\n",
                options_.idle_seconds);
    idle_of("20 items, SyncCycle 60", 20, 60, false, false);
    idle_of("20 items, SyncCycle 1", 20, 1, false, false);
    idle_of("20 items, SyncCycle 1, size+time compare", 20, 1, false, true);
    idle_of("10 watched trees of 300 files, SyncCycle 3600", 10, 3600, true, false);
  }

  // A series of passes for each setting of PASS_SETTINGS.
  void pass();
  // First two-way passes over a tree of files of one size and one of sizes spread, in turns.
  void sizes();

 private:
  fs::path fresh(std::string const& name) {
    fs::path const dir = work_ / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  void latency_of(char const* label, int cycle, bool watch, bool by_rename, double expected_max);
  void idle_of(char const* label, int items, int cycle, bool watch, bool quick_check);
  void passes(PassSetting const& setting, int folders, int per_folder);
  // One pass of the service, started anew: from its start to the status file its item's run
  // writes at the end (removed first). Throws unless the target then equals the source and the
  // status file shows a clean run; the service's peak memory is noted when it stops.
  double service_pass(Service& service, Item const& item);

  fs::path program_;
  fs::path work_;
  Options options_;
};

// A change is either written into the file (truncate, write, close: several events) or written
// beside the tree and renamed over the file (one event), as many editors save.
void Bench::latency_of(char const* label, int cycle, bool watch, bool by_rename,
                       double expected_max) {
  fs::path const dir = fresh(std::string("latency-") + (watch ? "watched" : "cycle"));
  fs::path const source = dir / "source";
  fs::path const target = dir / "target";
  make_tree(source, 3, 100);
  // A watched side missing when watching starts is not watched until the next reload, so the
  // target folder is there beforehand, as a backup folder usually is.
  fs::create_directories(target);
  Service service(program_, dir / "home", options_.log_level);
  service.configure({Item{"latency", "Verzeichnisbaum", source, target, cycle, watch}});
  service.start();
  if (!poll([&] { return same_tree(source, target, true); }, 60s, 50ms))
    throw std::runtime_error(std::string(label) + ": the first pass did not finish");
  // A watched item also sees its own writes to the target and runs once more two seconds later.
  std::this_thread::sleep_for(watch ? 3s : 1500ms);
  fs::path const changed = source / "folder1" / "file7.txt";
  fs::path const arrived = target / "folder1" / "file7.txt";
  std::vector<double> samples;
  int late = 0;
  for (int i = 0; i < options_.samples; ++i) {
    std::string const text = "sample " + std::to_string(i) + " " + std::string(100 + i, 'x');
    if (by_rename) {
      write_text(dir / "staging", text);
      fs::rename(dir / "staging", changed);
    } else {
      write_text(changed, text);
    }
    auto const start = Steady::now();
    if (!poll([&] { return read_text(arrived) == text; }, 30s))
      throw std::runtime_error(std::string(label) + ": a change did not arrive in 30 s");
    double const took = seconds(Steady::now() - start);
    samples.push_back(took);
    if (took > expected_max) ++late;
    // Changes land at different points of the service's one-second pass rhythm.
    std::this_thread::sleep_for(std::chrono::milliseconds((watch ? 4500 : 300) + (i * 373) % 1000));
  }
  Summary const s = summary(samples);
  std::string each;
  for (double v : samples) {
    char one[16];
    std::snprintf(one, sizeof one, " %.2f", v);
    each += one;
  }
  std::printf(
      "%-30s %2zu samples  min %5.2f s  median %5.2f s  max %5.2f s  (%d above %.1f s)\n"
      "    each:%s\n",
      label, samples.size(), s.min, s.median, s.max, late, expected_max, each.c_str());
  if (!service.alive()) throw std::runtime_error(std::string(label) + ": the service ended");
}

// Unwatched items hold 20 files each, watched ones 300.
void Bench::idle_of(char const* label, int items, int cycle, bool watch, bool quick_check) {
  fs::path const dir = fresh("idle");
  std::vector<Item> list;
  for (int i = 0; i < items; ++i) {
    fs::path const source = dir / "sources" / ("s" + std::to_string(i));
    make_tree(source, watch ? 10 : 2, watch ? 30 : 10);
    fs::create_directories(dir / "targets" / ("t" + std::to_string(i)));  // see latency_of
    list.push_back(Item{"item" + std::to_string(i), "Verzeichnisbaum", source,
                        dir / "targets" / ("t" + std::to_string(i)), cycle, watch, quick_check});
  }
  Service service(program_, dir / "home", options_.log_level);
  service.configure(list);
  service.start();
  bool const ready = poll(
      [&] {
        for (Item const& item : list)
          if (!fs::exists(service.status_file(item.name)) ||
              !same_tree(item.source, item.target, false))
            return false;
        return true;
      },
      120s, 100ms);
  if (!ready) throw std::runtime_error(std::string(label) + ": the first passes did not finish");
  std::this_thread::sleep_for(4s);  // past a watched item's run for its own target writes
  std::size_t const lines_before = service.log_lines();
  auto const threads_before = thread_use(service.pid());
  std::uint64_t const ticks_before = process_ticks(service.pid());
  auto const start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(options_.idle_seconds));
  std::uint64_t const ticks_after = process_ticks(service.pid());
  double const elapsed = seconds(Steady::now() - start);
  auto const threads_after = thread_use(service.pid());
  double const cpu =
      static_cast<double>(ticks_after - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("%-48s CPU %6.3f s in %5.1f s = %6.2f %%  (log lines meanwhile: %zu)\n", label, cpu,
              elapsed, 100.0 * cpu / elapsed, service.log_lines() - lines_before);
  for (auto const& [tid, after] : threads_after) {
    auto const before = threads_before.find(tid);
    std::uint64_t const ns =
        after.runtime_ns - (before == threads_before.end() ? 0 : before->second.runtime_ns);
    std::uint64_t const switches =
        after.switches - (before == threads_before.end() ? 0 : before->second.switches);
    if (ns == 0 && switches == 0) continue;
    std::printf("    thread %-7d %-16s %8.2f ms on CPU, %6.1f wake-ups/s\n", tid,
                after.comm.c_str(), static_cast<double>(ns) / 1e6,
                static_cast<double>(switches) / elapsed);
  }
  if (!service.alive()) throw std::runtime_error(std::string(label) + ": the service ended");
}

// The status file shows a run that reached both sides without an error.
bool clean_run(fs::path const& status) {
  std::string const text = read_text(status);
  return text.find("\nreachable\t1\n") != std::string::npos &&
         text.find("\nerrors\t0\n") != std::string::npos;
}

double Bench::service_pass(Service& service, Item const& item) {
  fs::path const status = service.status_file(item.name);
  fs::remove(status);
  ::sync();  // what the tool before wrote is not flushed in the service's time
  service.start();
  if (!poll([&] { return fs::exists(status) || !service.alive(); }, 1800s, 5ms))
    throw std::runtime_error("no status file after a pass of 30 minutes");
  if (!fs::exists(status)) throw std::runtime_error("the service ended before its status file");
  std::this_thread::sleep_for(50ms);  // the status file is in place, its time is final
  double const took = wall_seconds(service.started(), *mtime_of(status));
  service.stop();
  if (!same_tree(item.source, item.target, true))
    throw std::runtime_error("the service's target differs from the source");
  if (!clean_run(status))
    throw std::runtime_error("the service's status file shows a failed run: " + read_text(status));
  return took;
}

void Bench::pass() {
  int const folders = std::max(1, options_.files / 100);
  int const per_folder = std::max(1, options_.files / folders);
  std::printf(
      "\n== passes of one Verzeichnisbaum item over %d files in %d folders, beside rsync -a "
      "--delete and unison -batch ==\n"
      "The service is timed from its start to its item's status file, a peer from its start to "
      "its exit;\n"
      "every result is checked before its time counts. Changes are made in the source.\n"
      "Ratios are the peer's figure divided by the service's: above 1 the service is faster or "
      "smaller.\n"
      "Peak RSS is the largest of a tool's largest process (rsync runs three) over a row's "
      "passes. Each row gives the median of %d passes (the settling pass: one).\n",
      folders * per_folder, folders, options_.rounds);
  for (PassSetting const& setting : PASS_SETTINGS)
    if (options_.settings.find(setting.key) != std::string::npos)
      passes(setting, folders, per_folder);
}

// `folders` folders of `per_folder` files that all hold 4,608 bytes (the mean size of make_tree's
// files), each with contents of its own.
void make_one_size_tree(fs::path const& root, int folders, int per_folder) {
  for (int d = 0; d < folders; ++d) {
    fs::path const dir = root / ("folder" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) {
      std::string text(4608, static_cast<char>('a' + (d + f) % 26));
      std::string const tag = std::to_string(d) + "/" + std::to_string(f) + "\n";
      text.replace(0, tag.size(), tag);
      write_text(dir / ("file" + std::to_string(f) + ".txt"), text);
    }
  }
}

void Bench::sizes() {
  int const folders = std::max(1, options_.files / 100);
  int const per_folder = std::max(1, options_.files / folders);
  std::printf(
      "\n== first two-way pass at the defaults over %d files in %d folders: all of one size "
      "(4,608 bytes) against sizes spread over 1-8 KiB ==\n"
      "The service is timed from its start to its item's status file, into an empty target with "
      "nothing remembered;\n"
      "every target is checked byte for byte before its time counts. Each row gives the median of "
      "%d passes, the two trees in turns.\n",
      folders * per_folder, folders, options_.rounds);
  fs::path const dir = fresh("sizes");
  fs::path const one_size = dir / "one-size";
  fs::path const spread = dir / "spread";
  make_one_size_tree(one_size, folders, per_folder);
  make_tree(spread, folders, per_folder);
  auto first_pass = [&](fs::path const& source, int round) {
    fs::path const apart = dir / ("round-" + std::to_string(round));
    fs::remove_all(apart);
    Item const item{.name = "sizes",
                    .source = source,
                    .target = apart / "target",
                    .cycle = 3600,
                    .two_way = true};
    fs::create_directories(item.target);
    Service service(program_, apart / "home", "Info");
    service.configure({item});
    double const took = service_pass(service, item);
    fs::remove_all(apart);
    return took;
  };
  std::vector<double> ones, spreads;
  for (int round = 0; round < options_.rounds; ++round) {
    ones.push_back(first_pass(one_size, round));
    spreads.push_back(first_pass(spread, round));
  }
  Summary const a = summary(ones), b = summary(spreads);
  std::printf("%-14s service %8.3f s    min %.3f, max %.3f\n", "one size", a.median, a.min, a.max);
  std::printf("%-14s service %8.3f s    min %.3f, max %.3f\n", "sizes spread", b.median, b.min,
              b.max);
  std::printf("%-14s x%5.2f\n", "one/spread", a.median / b.median);
  fs::remove_all(dir);
}

// A row of times beside the peers' (ratios peer/ours), and one of peak memory.
void print_times(char const* label, Summary const& ours, Summary const& rsync,
                 Summary const& unison) {
  std::printf(
      "%-14s service %8.3f s    rsync %7.3f s (ratio %5.2f)    unison %7.3f s (ratio %5.2f)"
      "    service min %.3f, max %.3f\n",
      label, ours.median, rsync.median, rsync.median / ours.median, unison.median,
      unison.median / ours.median, ours.min, ours.max);
}

void print_peaks(double ours, double rsync, double unison) {
  std::printf(
      "%-14s service %6.1f MiB    rsync %5.1f MiB (ratio %5.2f)    unison %5.1f MiB (ratio "
      "%5.2f)\n",
      "  peak RSS", ours, rsync, rsync / ours, unison, unison / ours);
}

// The passes of one row: each tool's times and its largest peak memory.
struct Row {
  std::vector<double> ours, rsync, unison;
  double ours_peak = 0, rsync_peak = 0, unison_peak = 0;

  void add(double seconds, double peak_mib, Finished const& r, Finished const& u) {
    ours.push_back(seconds);
    ours_peak = std::max(ours_peak, peak_mib);
    rsync.push_back(r.seconds);
    unison.push_back(u.seconds);
    rsync_peak = std::max(rsync_peak, kib_to_mib(r.peak_rss_kib));
    unison_peak = std::max(unison_peak, kib_to_mib(u.peak_rss_kib));
  }
  void print(char const* label) const {
    print_times(label, summary(ours), summary(rsync), summary(unison));
    print_peaks(ours_peak, rsync_peak, unison_peak);
  }
};

void Bench::passes(PassSetting const& setting, int folders, int per_folder) {
  std::printf("\n-- %s --\n", setting.label);
  fs::path const dir = fresh("pass");
  fs::path const source = dir / "source";
  make_tree(source, folders, per_folder);
  std::vector<fs::path> const files = files_below(source);
  // A long cycle and no watching: the service runs the item once at start, and each pass starts
  // it anew. The target is there beforehand, as a backup folder usually is.
  Item const item{.name = "big",
                  .source = source,
                  .target = dir / "service-target",
                  .cycle = 3600,
                  .quick_check = setting.quick_check,
                  .two_way = setting.two_way};
  // A first copy is one pass of each tool into an empty target with nothing remembered: each round
  // has targets, a service home and a unison archive of its own. The last round's stay for the
  // rows after it.
  Row copies;
  // One pass of each tool: the service's, then the peers'.
  auto measure = [&](Row& row, Service& service, Item const& at, Peers& peers) {
    double const seconds = service_pass(service, at);
    double const peak = kib_to_mib(service.peak_rss_kib().value_or(0));
    Finished const r = peers.rsync();
    Finished const u = options_.with_unison ? peers.unison() : Finished{};
    row.add(seconds, peak, r, u);
  };
  for (int round = 1; round < options_.rounds; ++round) {
    fs::path const apart = dir / ("first-" + std::to_string(round));
    Item at = item;
    at.target = apart / "service-target";
    fs::create_directories(at.target);
    Service service(program_, apart / "home", setting.log_level);
    service.configure({at});
    Peers peers(apart, source);
    measure(copies, service, at, peers);
    fs::remove_all(apart);
  }
  fs::create_directories(item.target);
  Service service(program_, dir / "home", setting.log_level);
  service.configure({item});
  Peers peers(dir, source);
  measure(copies, service, item, peers);
  copies.print("first copy");

  // Each row with the service's peak memory beside the peers' over its passes.
  auto rounds = [&](char const* label, int count, std::function<void(int)> const& change) {
    Row row;
    for (int round = 0; round < count; ++round) {
      change(round);
      measure(row, service, item, peers);
    }
    row.print(label);
  };
  bool const settles = !setting.quick_check;
  if (settles) {
    // Files copied in the last minute are read again; from then on a pass that finds a pair
    // equal remembers it.
    std::this_thread::sleep_for(61s);
    rounds("settling pass", 1, [](int) {});
  }
  rounds("no change", options_.rounds, [](int) {});
  std::size_t const step = 100;  // 1% of the files, a different set each round
  rounds("1% changed", options_.rounds, [&](int round) {
    for (std::size_t i = static_cast<std::size_t>(round); i < files.size(); i += step)
      write_text(source / files[i],
                 "changed in round " + std::to_string(round) + "\n" + read_text(source / files[i]));
  });
  // The pass on the day the pairs read equal are due to be read again: the service's clock is
  // moved a day and an hour ahead.
  char const* const faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (settles && fs::exists(faketime)) {
    service.set_env({{"LD_PRELOAD", faketime}, {"FAKETIME", "+25h"}, {"DONT_FAKE_MONOTONIC", "1"}});
    rounds("a day later", options_.rounds, [](int) {});
    service.set_env({});
  }
  fs::remove_all(dir);
}

}  // namespace

constexpr char const* USAGE =
    "usage: bench_service_bench [--only latency,idle,pass,sizes] [--idle-seconds N] [--files N]\n"
    "                           [--samples N] [--log-level Info] [--rounds 3] [--unison no]\n"
    "                           [--settings defaults,warning,two-way]\n"
    "Runs tessvald (beside this program) beside rsync and unison on the same trees. Ratios are\n"
    "the peer's figure / the service's: above 1, the service is faster or smaller. --rounds sets\n"
    "the passes a row's median is taken over; with --unison no its columns read 0.\n";

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; i += 2) {
    std::string const key = argv[i];
    if (i + 1 == argc) {
      std::fprintf(stderr, "service_bench: %s wants a value\n%s", argv[i], USAGE);
      return 2;
    }
    if (key == "--only")
      options.only = argv[i + 1];
    else if (key == "--idle-seconds")
      options.idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--files")
      options.files = std::max(100, std::atoi(argv[i + 1]));
    else if (key == "--log-level")
      options.log_level = argv[i + 1];
    else if (key == "--settings")
      options.settings = argv[i + 1];
    else if (key == "--samples")
      options.samples = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--rounds")
      options.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--unison")
      options.with_unison = std::string(argv[i + 1]) != "no";
    else {
      std::fprintf(stderr, "service_bench: unknown option %s\n%s", argv[i], USAGE);
      return 2;
    }
  }
  auto const setting = prepare("service_bench");
  if (!setting) return 1;
  fs::path const& program = setting->program;
  fs::path const& work = setting->work;
  std::printf("service %s, work folder %s\nload average at start: %s", program.c_str(),
              work.c_str(), read_text("/proc/loadavg").c_str());
  try {
    Bench bench(program, work, options);
    if (options.wants("latency")) bench.latency();
    if (options.wants("idle")) bench.idle();
    if (options.wants("pass")) bench.pass();
    if (options.wants("sizes")) bench.sizes();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "service_bench: %s (work folder kept: %s)\n", e.what(), work.c_str());
    return 1;
  }
  std::printf("\nload average at the end: %s", read_text("/proc/loadavg").c_str());
  fs::remove_all(work);
  return 0;
}
