// s3_bench ENDPOINT ACCESS_KEY SECRET_KEY REGION [MB] [ROUNDS]: uploads and downloads one file
// of MB MiB (64) with the S3 store's own code, with `aws s3 cp` and with `rclone copy` (its fast
// settings) against the same server in the same run, and prints the best times of the runs that
// succeeded and brought the same bytes back, and the ratios (the peer's time / ours: above 1,
// ours is faster). Trees of small files through the running service: remote_tree_bench.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/cloud/s3/S3Store.h"
#include "core/run/RunContext.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
  std::string endpoint, access_key, secret_key, region;
};

void write_bytes(fs::path const& file, std::size_t size, unsigned seed) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 31 + seed) % 251);
  for (std::size_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

int shell(std::string const& command) { return std::system(command.c_str()); }

// The command exited with status 0.
bool shell_ok(std::string const& command) {
  int const status = shell(command);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void make_bucket(Server const& s, std::string const& bucket) {
  shell("curl -sf -X POST '" + s.endpoint + "/kvo-test/bucket/" + bucket + "' >/dev/null");
}

std::string aws(Server const& s) {
  return "AWS_ACCESS_KEY_ID='" + s.access_key + "' AWS_SECRET_ACCESS_KEY='" + s.secret_key +
         "' AWS_DEFAULT_REGION='" + s.region + "' aws --endpoint-url '" + s.endpoint +
         "' s3 cp --recursive --only-show-errors ";
}

std::string rclone(Server const& s) {
  // rclone's S3 client cannot load a custom CA bundle and fails when one is named, though the
  // loopback server speaks plain HTTP.
  return "env -u AWS_CA_BUNDLE rclone copy -q --transfers 8 --checkers 16 --s3-provider Other "
         "--s3-endpoint '" +
         s.endpoint + "' --s3-access-key-id '" + s.access_key + "' --s3-secret-access-key '" +
         s.secret_key + "' --s3-region '" + s.region + "' ";
}

// A tool's transfers: true when it reports success.
struct Tool {
  char const* name;
  std::function<bool(fs::path const& from, std::string const& bucket)> up;
  std::function<bool(std::string const& bucket, fs::path const& to)> down;
};

std::vector<Tool> tools_for(Server const& s, KVO_Core::SshAccount const& account) {
  using KVO_Core::CopyResult;
  std::vector<Tool> tools{
      {"ours",
       [&account](fs::path const& from, std::string const& bucket) {
         for (auto const& e : fs::directory_iterator(from))
           if (KVO_Core::s3::store().upload(e.path(), account,
                                            bucket + "/d/" + e.path().filename().string()) !=
               CopyResult::Done)
             return false;
         return true;
       },
       [&account](std::string const& bucket, fs::path const& to) {
         fs::create_directories(to);
         for (auto const& e : KVO_Core::s3::store().list(account, bucket + "/d"))
           if (KVO_Core::s3::store().download(account, bucket + "/d/" + e.name, to / e.name) !=
               CopyResult::Done)
             return false;
         return true;
       }},
      {"aws s3 cp",
       [s](fs::path const& from, std::string const& bucket) {
         return shell_ok(aws(s) + "'" + from.string() + "' s3://" + bucket + "/d/");
       },
       [s](std::string const& bucket, fs::path const& to) {
         return shell_ok(aws(s) + "s3://" + bucket + "/d/ '" + to.string() + "'");
       }},
      {"rclone",
       [s](fs::path const& from, std::string const& bucket) {
         return shell_ok(rclone(s) + "'" + from.string() + "' :s3:" + bucket + "/d");
       },
       [s](std::string const& bucket, fs::path const& to) {
         return shell_ok(rclone(s) + ":s3:" + bucket + "/d '" + to.string() + "'");
       }},
  };
  return tools;
}

// The folder's files came back with the same bytes.
bool same_folder(fs::path const& source, fs::path const& copy) {
  for (auto const& e : fs::directory_iterator(source))
    if (!bench::same_content(e.path(), copy / e.path().filename())) return false;
  return true;
}

// Each tool runs once per round into a bucket of its own, the order turning every round; its
// best times of the runs that succeeded and brought the bytes back count. False when a run did
// not.
bool compare(char const* label, Server const& s, KVO_Core::SshAccount const& account,
             fs::path const& source, fs::path const& work, int rounds) {
  std::vector<Tool> const tools = tools_for(s, account);
  std::vector<double> up(tools.size(), bench::NOT_VALID), down(tools.size(), bench::NOT_VALID);
  bool ok = true;
  static int buckets = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      std::size_t const t = (i + static_cast<std::size_t>(round)) % tools.size();
      std::string const bucket =
          "bench-" + std::to_string(::getpid()) + "-" + std::to_string(buckets++);
      make_bucket(s, bucket);
      fs::path const to = work / "back";
      auto start = Clock::now();
      bool const sent = tools[t].up(source, bucket);
      double const up_time = std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      bool const fetched = sent && tools[t].down(bucket, to);
      double const down_time = std::chrono::duration<double>(Clock::now() - start).count();
      if (fetched && same_folder(source, to)) {
        up[t] = std::min(up[t], up_time);
        down[t] = std::min(down[t], down_time);
      } else {
        std::fprintf(stderr, "%s: %s failed or brought other bytes back: not counted\n", label,
                     tools[t].name);
        ok = false;
      }
      fs::remove_all(to);
    }
  }
  for (std::size_t t = 1; t < tools.size(); ++t)
    std::printf("%-12s up: ours %s, %-9s %s (ratio %s)   down: ours %s, %-9s %s (ratio %s)\n",
                label, bench::shown_time(up[0]).c_str(), tools[t].name,
                bench::shown_time(up[t]).c_str(), bench::shown_ratio(up[t], up[0]).c_str(),
                bench::shown_time(down[0]).c_str(), tools[t].name,
                bench::shown_time(down[t]).c_str(), bench::shown_ratio(down[t], down[0]).c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_load();
  if (argc < 5) {
    std::fprintf(stderr, "usage: s3_bench ENDPOINT ACCESS_KEY SECRET_KEY REGION [MB] [ROUNDS]\n");
    return 2;
  }
  Server const s{argv[1], argv[2], argv[3], argv[4]};
  std::size_t const large_mb = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 64;
  int const rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;

  KVO_Core::SshAccount account;
  account.kind = KVO_Core::SshAccount::S3;
  account.url = s.endpoint;
  account.region = s.region;
  account.set_user(s.access_key);
  account.set_password(s.secret_key);
  std::atomic<bool> stop{false};
  KVO_Core::RunContext::StopOverride running(stop);

  fs::path const work = fs::temp_directory_path() / ("s3_bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "large");
  write_bytes(work / "large" / "big", large_mb << 20, 7);
  std::printf("one file of %zu MiB, best of %d rounds, against %s; ratio = peer's time / ours\n",
              large_mb, rounds, s.endpoint.c_str());
  bool const ok = compare("large file", s, account, work / "large", work, rounds);
  fs::remove_all(work);
  return ok ? 0 : 1;
}
