// s3_client_bench WORK SMALL LARGE LARGE_MB ROUNDS MOTO ACCESS SECRET REGION S3RVER BUCKET: what
// the client itself costs on S3, the running service (tessvald, timed from its start to its
// item's status file) beside rclone with its fast settings, on a tree of SMALL small files (1 to
// 8 KiB in folders of 100) and one of LARGE files of LARGE_MB MiB each. Rows: up into an empty
// folder, the same again with nothing changed, down into an empty folder (both fetch the objects
// the service sent) and the same again.
// On MOTO (the tests' server, which answers one request at a time, so its times measure the
// server) one run of each row gives the requests per file by kind, from the server's log of each
// bucket, and the client's CPU (user + system) per file. On S3RVER (keeps connections, answers
// side by side; its BUCKET exists) the times, best of ROUNDS. A row is printed only from runs that
// exited 0 (the service: a clean status file) and whose result holds the tree byte for byte.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/service_process.h"

namespace fs = std::filesystem;
using namespace service_process;

namespace {

using bench::output_of;
using bench::shell_quoted;

struct Server {
  std::string name, endpoint, access_key, secret_key, region;
  bool logs = false;   // moto: buckets made and their requests read through its controls
  std::string bucket;  // s3rver: the one bucket, a folder of it per run
};

// What a run cost the client; none when it failed or its result differs from the tree.
struct Cost {
  double seconds = 0, cpu = 0;
  std::vector<std::string> requests;  // "METHOD URI STATUS" lines (moto only)
};

// The kind of a request, from its method and URI.
std::string kind_of(std::string const& line) {
  std::size_t const space = line.find(' ');
  std::string const method = line.substr(0, space);
  std::string const uri = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  std::size_t const mark = uri.find('?');
  std::string const path = uri.substr(1, mark == std::string::npos ? mark : mark - 1);
  std::string const query = mark == std::string::npos ? "" : uri.substr(mark);
  std::size_t const slash = path.find('/');
  bool const bucket = slash == std::string::npos || slash + 1 == path.size();
  bool const folder = !bucket && path.back() == '/';
  if (method == "GET" && query.find("uploads") != std::string::npos) return "GET uploads";
  if (method == "GET" && bucket) return query.empty() ? "GET bucket" : "LIST";
  if (method == "PUT" && query.find("partNumber") != std::string::npos) return "PUT part";
  if (method == "POST" && query.find("uploads") != std::string::npos) return "POST start";
  if (method == "POST" && query.find("uploadId") != std::string::npos) return "POST complete";
  return method + (bucket ? " bucket" : folder ? " folder" : "");
}

class Bench {
 public:
  Bench(fs::path work, fs::path program) : work_(std::move(work)), program_(std::move(program)) {}

  void use(Server const& s) {
    server_ = s;
    ::unsetenv("AWS_CA_BUNDLE");  // rclone fails when one is named, though the server is plain HTTP
    ::setenv("RCLONE_CONFIG_BENCH_TYPE", "s3", 1);
    ::setenv("RCLONE_CONFIG_BENCH_PROVIDER", "Other", 1);
    ::setenv("RCLONE_CONFIG_BENCH_ENDPOINT", s.endpoint.c_str(), 1);
    ::setenv("RCLONE_CONFIG_BENCH_ACCESS_KEY_ID", s.access_key.c_str(), 1);
    ::setenv("RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY", s.secret_key.c_str(), 1);
    ::setenv("RCLONE_CONFIG_BENCH_REGION", s.region.c_str(), 1);
  }

  // A folder no run used yet, as "bucket/folder".
  std::string fresh_remote(std::string const& label) {
    std::string const name =
        label + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++);
    if (!server_.logs) return server_.bucket + "/" + name;
    std::system(("curl -sf -X POST " + shell_quoted(server_.endpoint + "/kvo-test/bucket/" + name) +
                 " >/dev/null")
                    .c_str());
    return name + "/t";
  }

  // One pass of the service in `home` (kept between passes); its item is "tree".
  std::optional<Cost> service(fs::path const& home, std::string const& source,
                              std::string const& target, bool remote_source, fs::path const& tree) {
    Service service(program_, home, "Info");
    Item item{.name = "tree",
              .source = source,
              .target = target,
              .cycle = 3600,
              .remote_source = remote_source,
              .remote_target = !remote_source};
    service.configure({item}, "\"SshAccounts\": [" + account_json() + "],");
    fs::path const status = service.status_file(item.name);
    fs::remove(status);
    std::string const bucket = bucket_of(remote_source ? source : target);
    std::size_t const before = log_lines(bucket).size();
    ::sync();
    std::fflush(nullptr);
    service.start();
    bool const done = poll([&] { return fs::exists(status) || !service.alive(); }, 3600s, 5ms);
    std::this_thread::sleep_for(50ms);  // the status file is in place, its time is final
    auto const written = mtime_of(status);
    service.stop();
    std::string const text = read_text(status);
    if (!done || !written || text.find("\nreachable\t1\n") == std::string::npos ||
        text.find("\nerrors\t0\n") == std::string::npos) {
      std::fprintf(stderr, "service: no clean status file:\n%s\nthe log ends:\n%s\n", text.c_str(),
                   tail(service.log_file()).c_str());
      return std::nullopt;
    }
    Cost cost{wall_seconds(service.started(), *written), service.cpu_seconds().value_or(0), {}};
    cost.requests = since(bucket, before);
    if (!holds_tree(remote_source ? target : "", remote_source ? "" : target, tree)) return {};
    return cost;
  }

  std::optional<Cost> rclone(std::string const& from, std::string const& to, bool remote_source,
                             fs::path const& tree) {
    std::string const bucket = bucket_of(remote_source ? from : to);
    std::size_t const before = log_lines(bucket).size();
    std::vector<std::string> args{"rclone", "--config", "/dev/null", "-q"};
    args.insert(args.end(), RCLONE_FLAGS.begin(), RCLONE_FLAGS.end());
    args.push_back("copy");
    args.push_back(remote_source ? "bench:" + from : from);
    args.push_back(remote_source ? to : "bench:" + to);
    fs::path const log = work_ / "rclone.log";
    std::fflush(nullptr);  // else the child's stdout, reopened, writes this process's buffer
    auto const start = Steady::now();
    pid_t const pid = ::fork();
    if (pid == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(126);
      ::dup2(::fileno(stdout), 2);
      ::_exit(bench::exec(args));
    }
    int status = 0;
    struct rusage use {};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return std::nullopt;
    double const took = seconds(Steady::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "rclone: exit status not 0; its output ends:\n%s\n", tail(log).c_str());
      return std::nullopt;
    }
    Cost cost{took, cpu_of(use), since(bucket, before)};
    if (!holds_tree(remote_source ? to : "", remote_source ? "" : to, tree)) return {};
    return cost;
  }

  static inline std::vector<std::string> const RCLONE_FLAGS{
      "--fast-list",  "--transfers",        "8", "--checkers", "16", "--s3-no-check-bucket",
      "--s3-no-head", "--no-update-modtime"};

 private:
  std::string account_json() const {
    return R"({"name": "bench", "host": "", "user": ")" + json_text(server_.access_key) +
           R"(", "password": ")" + json_text(server_.secret_key) + R"(", "url": ")" +
           json_text(server_.endpoint) + R"(", "s3": "true", "region": ")" +
           json_text(server_.region) + "\"}";
  }

  static std::string bucket_of(std::string const& remote) {
    std::string const bare = remote.starts_with("bench:") ? remote.substr(6) : remote;
    return bare.substr(0, bare.find('/'));
  }

  std::vector<std::string> log_lines(std::string const& bucket) const {
    std::vector<std::string> lines;
    if (!server_.logs) return lines;
    std::string const all =
        output_of("curl -sf " + shell_quoted(server_.endpoint + "/kvo-test/log/" + bucket));
    for (std::size_t at = 0; at < all.size();) {
      std::size_t const end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }

  std::vector<std::string> since(std::string const& bucket, std::size_t before) const {
    std::vector<std::string> lines = log_lines(bucket);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }

  static double cpu_of(struct rusage const& use) {
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }

  // The local folder, or the remote one fetched (untimed) by another tool, holds the tree byte
  // for byte and nothing else.
  bool holds_tree(std::string const& local, std::string const& remote, fs::path const& tree) {
    fs::path copy = local;
    if (!remote.empty()) {
      std::string const key = remote.starts_with("bench:") ? remote.substr(6) : remote;
      copy = work_ / "check";
      fs::remove_all(copy);
      std::string const aws = "AWS_ACCESS_KEY_ID=" + shell_quoted(server_.access_key) +
                              " AWS_SECRET_ACCESS_KEY=" + shell_quoted(server_.secret_key) +
                              " AWS_DEFAULT_REGION=" + shell_quoted(server_.region) +
                              " aws --endpoint-url " + shell_quoted(server_.endpoint) +
                              " s3 cp --recursive --only-show-errors s3://" + key + "/ " +
                              shell_quoted(copy.string()) + " >/dev/null 2>&1";
      if (std::system(aws.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s could not be fetched to be checked\n", server_.name.c_str(),
                     remote.c_str());
        return false;
      }
    }
    bool const same = bench::same_tree(tree, copy);
    if (!same)
      std::fprintf(stderr, "%s: %s differs from the tree\n", server_.name.c_str(),
                   (remote.empty() ? local : remote).c_str());
    return same;
  }

  static std::string tail(fs::path const& file) {
    std::string const all = read_text(file);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  fs::path work_, program_;
  Server server_;
  int serial_ = 0;
};

struct Tree {
  char const* name;
  fs::path root;
  int files;
};

char const* const ROWS[] = {"up", "up again", "down", "down again"};
char const* const TOOLS[] = {"service", "rclone"};

// The four rows of one tool on one tree: up into a fresh folder, again, then down from
// `down_from` (the service's upload) into a fresh local folder, again. Row by row, none when the
// run failed or was wrong.
std::vector<std::optional<Cost>> rows_of(Bench& b, int tool, Tree const& tree, fs::path const& work,
                                         std::string const& up_to, std::string const& down_from,
                                         std::string const& label) {
  std::vector<std::optional<Cost>> out;
  fs::path const home = work / ("home-" + label);
  fs::path const down = work / ("down-" + label);
  fs::remove_all(home);
  fs::remove_all(down);
  for (int row = 0; row < 2; ++row)
    out.push_back(
        tool == 0 ? b.service(home / "up", tree.root.string(), "bench:" + up_to, false, tree.root)
                  : b.rclone(tree.root.string(), up_to, false, tree.root));
  fs::create_directories(down);
  for (int row = 0; row < 2; ++row)
    out.push_back(
        tool == 0 ? b.service(home / "down", "bench:" + down_from, down.string(), true, tree.root)
                  : b.rclone(down_from, down.string(), true, tree.root));
  fs::remove_all(down);
  fs::remove_all(home);
  return out;
}

void print_requests(Tree const& tree, std::vector<std::vector<std::optional<Cost>>> const& runs) {
  std::printf("\n%s tree (%d files) on moto: requests per file by kind, client CPU per file\n",
              tree.name, tree.files);
  for (int row = 0; row < 4; ++row)
    for (int tool = 0; tool < 2; ++tool) {
      std::printf("  %-11s %-8s", ROWS[row], TOOLS[tool]);
      auto const& cost = runs[static_cast<std::size_t>(tool)][static_cast<std::size_t>(row)];
      if (!cost) {
        std::printf("not valid\n");
        continue;
      }
      std::map<std::string, int> kinds;
      for (auto const& line : cost->requests) ++kinds[kind_of(line)];
      std::printf("CPU %8.3f ms/file  requests %6.3f/file:", cost->cpu * 1000 / tree.files,
                  static_cast<double>(cost->requests.size()) / tree.files);
      for (auto const& [kind, n] : kinds)
        std::printf("  %s %.3f", kind.c_str(), static_cast<double>(n) / tree.files);
      std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 12) {
    std::fprintf(stderr,
                 "usage: s3_client_bench WORK SMALL LARGE LARGE_MB ROUNDS MOTO ACCESS SECRET "
                 "REGION S3RVER BUCKET\n");
    return 2;
  }
  bench::print_load();
  fs::path const program = fs::read_symlink("/proc/self/exe").parent_path() / "tessvald";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "s3_client_bench: %s missing\n", program.c_str());
    return 1;
  }
  fs::path const work = fs::absolute(argv[1]);
  int const small = std::max(100, std::atoi(argv[2]));
  int const large = std::max(1, std::atoi(argv[3]));
  std::size_t const large_mb = std::strtoull(argv[4], nullptr, 10);
  int const rounds = std::max(1, std::atoi(argv[5]));
  Server const moto{"moto", argv[6], argv[7], argv[8], argv[9], true, ""};
  Server const s3rver{"s3rver", argv[10], "S3RVER", "S3RVER", "us-east-1", false, argv[11]};

  std::vector<Tree> trees{{"small", work / "small", small}, {"large", work / "large", large}};
  make_tree(trees[0].root, small / 100, 100);
  trees[0].files = small / 100 * 100;
  fs::create_directories(trees[1].root);
  for (int i = 0; i < large; ++i)
    bench::write_random(trees[1].root / ("large" + std::to_string(i) + ".bin"), large_mb << 20,
                        static_cast<unsigned>(i));
  std::printf("rclone's flags:");
  for (auto const& f : Bench::RCLONE_FLAGS) std::printf(" %s", f.c_str());
  std::printf("\nthe service at its defaults; large files of %zu MiB\n", large_mb);

  Bench b(work, program);
  bool all_valid = true;
  auto const valid = [&](std::vector<std::optional<Cost>> const& rows) {
    for (auto const& r : rows) all_valid = all_valid && r.has_value();
  };

  b.use(moto);
  for (Tree const& tree : trees) {
    std::vector<std::vector<std::optional<Cost>>> runs(2);
    std::string const service_up = b.fresh_remote("service-" + std::string(tree.name));
    runs[0] = rows_of(b, 0, tree, work, service_up, service_up, "service");
    runs[1] = rows_of(b, 1, tree, work, b.fresh_remote("rclone-" + std::string(tree.name)),
                      service_up, "rclone");
    valid(runs[0]);
    valid(runs[1]);
    print_requests(tree, runs);
    std::fflush(stdout);
  }

  b.use(s3rver);
  for (Tree const& tree : trees) {
    std::vector<std::vector<std::optional<double>>> best(2, std::vector<std::optional<double>>(4));
    std::vector<std::vector<double>> cpu(2, std::vector<double>(4, 0));
    for (int round = 0; round < rounds; ++round) {
      std::string const service_up = b.fresh_remote("service-" + std::string(tree.name));
      // rclone fetches the service's upload: the service goes first.
      for (int tool = 0; tool < 2; ++tool) {
        std::string const up =
            tool == 0 ? service_up : b.fresh_remote("rclone-" + std::string(tree.name));
        std::vector<std::optional<Cost>> const rows =
            rows_of(b, tool, tree, work, up, service_up, TOOLS[tool]);
        valid(rows);
        for (std::size_t row = 0; row < 4; ++row)
          if (rows[row] && (!best[tool][row] || rows[row]->seconds < *best[tool][row])) {
            best[tool][row] = rows[row]->seconds;
            cpu[tool][row] = rows[row]->cpu;
          }
      }
    }
    std::printf("\n%s tree (%d files) on s3rver: best time of %d rounds (client CPU of that run)\n",
                tree.name, tree.files, rounds);
    for (std::size_t row = 0; row < 4; ++row) {
      std::printf("  %-11s", ROWS[row]);
      for (int tool = 0; tool < 2; ++tool) {
        if (best[tool][row])
          std::printf("  %s %7.2f s (CPU %6.2f s)", TOOLS[tool], *best[tool][row], cpu[tool][row]);
        else
          std::printf("  %s not valid", TOOLS[tool]);
      }
      if (best[0][row] && best[1][row])
        std::printf("  ratio rclone/service %.2f", *best[1][row] / *best[0][row]);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (!all_valid) std::printf("some runs failed or were wrong (see stderr): they are left out\n");
  return all_valid ? 0 : 1;
}
