// remote_tree_bench KIND WORK FILES ROUNDS ARGS...: a tree of FILES small files (1 to 8 KiB in
// folders of 100) sent up to and fetched down from one of the tests' loopback servers by the
// running service (tessvald, timed from its start to its item's status file), by rclone with its
// fast settings and by the kind's usual peer, in the same run, best of ROUNDS. A run counts only
// when its exit status is 0 and its copy holds the tree byte for byte; a run that does not is
// reported, left out of the ratios and makes the benchmark fail. Ratios are the peer's time over
// the service's: above 1, the service is faster.
//   sftp   PORT KEY                    the server's paths are this machine's paths
//   webdav URL USER PASSWORD DATA_DIR  DATA_DIR: the server's folder behind URL
//   s3     ENDPOINT ACCESS_KEY SECRET_KEY REGION
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/service_process.h"

namespace fs = std::filesystem;
using namespace service_process;

namespace {

using bench::shell_quoted;

// The command's exit status is 0; its output goes to `log` for a failure to show.
bool shell_ok(std::string const& command, fs::path const& log) {
  int const status = std::system(("(" + command + ") >" + shell_quoted(log) + " 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string output_of(std::string const& command) {
  std::string out = bench::output_of(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The tree's files as paths relative to its root.
std::vector<fs::path> files_of(fs::path const& root) {
  std::vector<fs::path> files;
  for (auto const& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
  return files;
}

bool same_tree(fs::path const& source, fs::path const& copy, std::vector<fs::path> const& files) {
  for (fs::path const& f : files)
    if (!fs::is_regular_file(copy / f) || !bench::same_content(source / f, copy / f)) return false;
  return true;
}

// One kind of server: where a folder of a given name lives for each tool, the usual peer's
// commands, and a local view of a folder on the server to check it against the tree.
struct Remote {
  std::string account_json;                                    // the service's account "bench"
  std::function<std::string(std::string const&)> path;         // after "bench:" for the service
  std::function<std::string(std::string const&)> rclone_path;  // after "bench:" for rclone
  std::string rclone_flags;
  std::string peer;
  std::function<std::string(fs::path const&, std::string const&)> peer_up;
  std::function<std::string(std::string const&, fs::path const&)> peer_down;
  std::function<std::optional<fs::path>(std::string const&)> local_view;
};

struct Context {
  fs::path work;
  fs::path program;
  fs::path tree;
  std::vector<fs::path> files;
};

Remote sftp_remote(Context const& c, std::string const& port, std::string const& key) {
  ::setenv("RCLONE_CONFIG_BENCH_TYPE", "sftp", 1);
  ::setenv("RCLONE_CONFIG_BENCH_HOST", "127.0.0.1", 1);
  ::setenv("RCLONE_CONFIG_BENCH_USER", "root", 1);
  ::setenv("RCLONE_CONFIG_BENCH_PORT", port.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_KEY_FILE", key.c_str(), 1);
  fs::path const remote = c.work / "remote";
  fs::create_directories(remote);
  auto const path = [remote](std::string const& name) { return (remote / name).string(); };
  std::string const sftp = "sftp -q -P " + port + " -i " + shell_quoted(key) +
                           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -b ";
  fs::path const batch = c.work / "batch";
  return {R"({"name": "bench", "host": "127.0.0.1", "user": "root", "port": ")" + port +
              R"(", "hostKey": "", "password": "", "keyFile": ")" + json_text(key) + "\"}",
          path,
          path,
          "--sftp-disable-hashcheck",
          "sftp -b",
          [=](fs::path const& tree, std::string const& name) {
            write_text(batch, "put -r " + tree.string() + " " + path(name) + "\n");
            return sftp + shell_quoted(batch) + " root@127.0.0.1";
          },
          [=](std::string const& name, fs::path const& to) {
            write_text(batch, "get -r " + path(name) + " " + to.string() + "\n");
            return sftp + shell_quoted(batch) + " root@127.0.0.1";
          },
          [=](std::string const& name) { return std::optional<fs::path>(remote / name); }};
}

// curl sends the files over 4 connections at once after making the folders, and fetches them by
// the tree's own list, as it cannot list a folder.
Remote webdav_remote(Context const& c, std::string url, std::string const& user,
                     std::string const& password, fs::path const& data) {
  if (url.back() != '/') url += '/';
  ::setenv("RCLONE_CONFIG_BENCH_TYPE", "webdav", 1);
  ::setenv("RCLONE_CONFIG_BENCH_URL", url.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_VENDOR", "other", 1);
  ::setenv("RCLONE_CONFIG_BENCH_USER", user.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_PASS",
           output_of("rclone obscure " + shell_quoted(password)).c_str(), 1);
  std::string const curl = "curl -sSf -u " + shell_quoted(user + ":" + password) + " ";
  fs::path const list = c.work / "curl.list";
  std::vector<fs::path> const files = c.files;
  return {R"({"name": "bench", "host": "", "user": ")" + json_text(user) +
              R"(", "port": "22", "password": ")" + json_text(password) + R"(", "url": ")" +
              json_text(url) + "\"}",
          [](std::string const& name) { return "/" + name; },
          [](std::string const& name) { return name; },
          "",
          "curl (4 connections)",
          [=](fs::path const& tree, std::string const& name) {
            std::string folders = url + name + "/";
            std::string transfers;
            for (auto const& e : fs::recursive_directory_iterator(tree))
              if (e.is_directory())
                folders += " " + url + name + "/" + fs::relative(e.path(), tree).string() + "/";
            for (fs::path const& f : files)
              transfers += "upload-file = \"" + (tree / f).string() + "\"\nurl = \"" + url + name +
                           "/" + f.string() + "\"\n";
            write_text(list, transfers);
            return curl + "-X MKCOL " + folders + " && " + curl +
                   "--parallel --parallel-max 4 -K " + shell_quoted(list);
          },
          [=](std::string const& name, fs::path const& to) {
            std::string transfers;
            for (fs::path const& f : files)
              transfers += "url = \"" + url + name + "/" + f.string() + "\"\noutput = \"" +
                           (to / f).string() + "\"\n";
            write_text(list, transfers);
            return curl + "--create-dirs --parallel --parallel-max 4 -K " + shell_quoted(list);
          },
          [=](std::string const& name) { return std::optional<fs::path>(data / name); }};
}

Remote s3_remote(Context const& c, std::string const& endpoint, std::string const& access_key,
                 std::string const& secret_key, std::string const& region) {
  // rclone's S3 client cannot load a custom CA bundle and fails when one is named, though the
  // loopback server speaks plain HTTP.
  ::unsetenv("AWS_CA_BUNDLE");
  ::setenv("RCLONE_CONFIG_BENCH_TYPE", "s3", 1);
  ::setenv("RCLONE_CONFIG_BENCH_PROVIDER", "Other", 1);
  ::setenv("RCLONE_CONFIG_BENCH_ENDPOINT", endpoint.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_ACCESS_KEY_ID", access_key.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY", secret_key.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_REGION", region.c_str(), 1);
  std::string const bucket = "bench-tree-" + std::to_string(::getpid());
  std::system(
      ("curl -sf -X POST " + shell_quoted(endpoint + "/kvo-test/bucket/" + bucket) + " >/dev/null")
          .c_str());
  std::string const aws = "AWS_ACCESS_KEY_ID=" + shell_quoted(access_key) +
                          " AWS_SECRET_ACCESS_KEY=" + shell_quoted(secret_key) +
                          " AWS_DEFAULT_REGION=" + shell_quoted(region) + " aws --endpoint-url " +
                          shell_quoted(endpoint) + " s3 cp --recursive --only-show-errors ";
  auto const path = [bucket](std::string const& name) { return bucket + "/" + name; };
  fs::path const check = c.work / "check";
  fs::path const log = c.work / "check.log";
  return {R"({"name": "bench", "host": "", "user": ")" + json_text(access_key) +
              R"(", "password": ")" + json_text(secret_key) + R"(", "url": ")" +
              json_text(endpoint) + R"(", "s3": "true", "region": ")" + json_text(region) + "\"}",
          path, path, "", "aws s3 cp",
          [=](fs::path const& tree, std::string const& name) {
            return aws + shell_quoted(tree.string()) + " s3://" + path(name) + "/";
          },
          [=](std::string const& name, fs::path const& to) {
            return aws + "s3://" + path(name) + "/ " + shell_quoted(to.string());
          },
          // The store is in the server's memory: its folder is fetched (untimed) to be checked.
          [=](std::string const& name) -> std::optional<fs::path> {
            fs::remove_all(check);
            if (!shell_ok(aws + "s3://" + path(name) + "/ " + shell_quoted(check.string()), log))
              return std::nullopt;
            return check;
          }};
}

struct Row {
  std::string tool;
  std::optional<double> up, down;  // best valid times
};

void keep_best(std::optional<double>& best, double value) {
  if (!best || value < *best) best = value;
}

class Runner {
 public:
  Runner(Context c, Remote r) : c_(std::move(c)), r_(std::move(r)) {}

  // One pass of a fresh service over an item from `source` to `target`; its time from start to
  // the item's status file, none when it wrote none.
  std::optional<double> service_pass(std::string const& source, std::string const& target,
                                     bool remote_source, std::string const& label) {
    fs::path const home = c_.work / ("home-" + label);
    Service service(c_.program, home, "Info");
    Item item{.name = "tree",
              .source = source,
              .target = target,
              .remote_source = remote_source,
              .remote_target = !remote_source};
    service.configure({item}, "\"SshAccounts\": [" + r_.account_json + "],");
    service.start();
    fs::path const status = service.status_file(item.name);
    bool const done = poll([&] { return fs::exists(status) || !service.alive(); }, 1800s, 5ms);
    std::this_thread::sleep_for(50ms);  // the status file is in place, its time is final
    auto const written = mtime_of(status);
    service.stop();
    if (!done || !written) {
      std::fprintf(stderr, "service %s: no status file; the log ends:\n%s\n", label.c_str(),
                   tail(service.log_file()).c_str());
      return std::nullopt;
    }
    last_log_ = service.log_file();
    return wall_seconds(service.started(), *written);
  }

  // The command's time when it exits with 0; none (and its output on stderr) otherwise.
  std::optional<double> timed(std::string const& command, std::string const& label) {
    fs::path const log = c_.work / "peer.log";
    auto const start = Steady::now();
    bool const ok = shell_ok(command, log);
    double const took = seconds(Steady::now() - start);
    if (!ok) {
      std::fprintf(stderr, "%s: exit status not 0; its output ends:\n%s\n", label.c_str(),
                   tail(log).c_str());
      return std::nullopt;
    }
    return took;
  }

  bool remote_matches(std::string const& name, std::string const& label) {
    auto const view = r_.local_view(name);
    return matches(view, label);
  }

  bool matches(std::optional<fs::path> const& copy, std::string const& label) {
    if (copy && same_tree(c_.tree, *copy, c_.files)) return true;
    std::fprintf(stderr, "%s: the copy differs from the tree\n", label.c_str());
    if (!last_log_.empty())
      std::fprintf(stderr, "the service's log ends:\n%s\n", tail(last_log_).c_str());
    return false;
  }

  int run(int rounds) {
    std::string const rclone =
        "rclone --config /dev/null -q --transfers 8 --checkers 16 " + r_.rclone_flags + " copy ";
    std::vector<Row> rows{{"service", {}, {}}, {"rclone", {}, {}}, {r_.peer, {}, {}}};
    bool all_valid = true;
    // What the tools fetch down: the first upload that was checked.
    std::string from;
    auto const count = [&](std::optional<double> const& time, bool checked,
                           std::optional<double>& best, std::string const& folder = "") {
      if (time && checked) {
        keep_best(best, *time);
        if (from.empty()) from = folder;
      } else {
        all_valid = false;
      }
    };
    for (int round = 0; round < rounds; ++round) {
      std::string const n = std::to_string(round);
      // Up: each tool into a fresh folder of its own.
      last_log_.clear();
      auto t =
          service_pass(c_.tree.string(), "bench:" + r_.path("service-up-" + n), false, "up-" + n);
      count(t, t && remote_matches("service-up-" + n, "service up"), rows[0].up, "service-up-" + n);
      last_log_.clear();
      t = timed(
          rclone + shell_quoted(c_.tree.string()) + " bench:" + r_.rclone_path("rclone-up-" + n),
          "rclone up");
      count(t, t && remote_matches("rclone-up-" + n, "rclone up"), rows[1].up, "rclone-up-" + n);
      t = timed(r_.peer_up(c_.tree, "peer-up-" + n), r_.peer + " up");
      count(t, t && remote_matches("peer-up-" + n, r_.peer + " up"), rows[2].up);
      // Down: each tool fetches the first checked upload of the service, or of rclone when the
      // service's failed, into a fresh local folder.
      if (from.empty()) {
        std::fprintf(stderr, "no checked upload to fetch back\n");
        return 1;
      }
      fs::path const down = c_.work / "down";
      fs::remove_all(down);
      fs::create_directories(down / "service");
      t = service_pass("bench:" + r_.path(from), (down / "service").string(), true, "down-" + n);
      count(t, t && matches(down / "service", "service down"), rows[0].down);
      last_log_.clear();
      t = timed(
          rclone + "bench:" + r_.rclone_path(from) + " " + shell_quoted((down / "rclone").string()),
          "rclone down");
      count(t, t && matches(down / "rclone", "rclone down"), rows[1].down);
      t = timed(r_.peer_down(from, down / "peer"), r_.peer + " down");
      count(t, t && matches(down / "peer", r_.peer + " down"), rows[2].down);
      fs::remove_all(down);
    }
    std::printf(
        "%zu small files (1 to 8 KiB), best of %d rounds; ratio = peer's time / the "
        "service's (above 1: the service is faster)\n",
        c_.files.size(), rounds);
    for (auto [label, pick] : {std::pair{"up", &Row::up}, {"down", &Row::down}}) {
      auto const& ours = rows[0].*pick;
      std::printf("tree %-5s service %s", label, shown(ours).c_str());
      for (std::size_t i = 1; i < rows.size(); ++i) {
        auto const& theirs = rows[i].*pick;
        std::printf(" | %s %s", rows[i].tool.c_str(), shown(theirs).c_str());
        if (ours && theirs) std::printf(" ratio %.2f", *theirs / *ours);
      }
      std::printf("\n");
    }
    if (!all_valid) std::printf("some runs failed or were wrong (see above): they are left out\n");
    return all_valid ? 0 : 1;
  }

 private:
  static std::string shown(std::optional<double> const& t) {
    if (!t) return "not valid";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", *t);
    return text;
  }

  static std::string tail(fs::path const& file) {
    std::string const all = read_text(file);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  Context c_;
  Remote r_;
  fs::path last_log_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::print_load();
  std::vector<std::string> const args(argv + 1, argv + argc);
  std::map<std::string, std::size_t> const needed{{"sftp", 6}, {"webdav", 8}, {"s3", 8}};
  if (args.empty() || !needed.count(args[0]) || args.size() < needed.at(args[0])) {
    std::fprintf(stderr,
                 "usage: remote_tree_bench sftp WORK FILES ROUNDS PORT KEY\n"
                 "       remote_tree_bench webdav WORK FILES ROUNDS URL USER PASSWORD DATA_DIR\n"
                 "       remote_tree_bench s3 WORK FILES ROUNDS ENDPOINT ACCESS SECRET REGION\n");
    return 2;
  }
  if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "remote_tree_bench: rclone is missing (scripts/setup.sh)\n");
    return 1;
  }
  fs::path const program = fs::read_symlink("/proc/self/exe").parent_path() / "tessvald";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "remote_tree_bench: %s missing\n", program.c_str());
    return 1;
  }
  Context c{fs::absolute(args[1]), program, {}, {}};
  int const files = std::max(100, std::stoi(args[2]));
  int const rounds = std::max(1, std::stoi(args[3]));
  c.tree = c.work / "tree";
  fs::remove_all(c.tree);
  make_tree(c.tree, files / 100, 100);
  c.files = files_of(c.tree);
  Remote remote = args[0] == "sftp"     ? sftp_remote(c, args[4], args[5])
                  : args[0] == "webdav" ? webdav_remote(c, args[4], args[5], args[6], args[7])
                                        : s3_remote(c, args[4], args[5], args[6], args[7]);
  return Runner(std::move(c), std::move(remote)).run(rounds);
}
