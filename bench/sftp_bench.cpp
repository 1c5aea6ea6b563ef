// sftp_bench PORT KEY DIR [MB] [ROUNDS]: uploads and downloads one file of MB MiB (1024) through
// the loopback sshd on PORT with the service's SFTP transfers, with OpenSSH's sftp client and,
// when it is installed, with rclone (its fast settings), in the same run, best of ROUNDS (3);
// prints the times, the speed ratios (the peer's time over the service's: above 1 is faster) and
// the service's peak memory before and after the file (trees of small files: remote_tree_bench);
// then one upload of 8 MiB under a transfer limit of 1024 KiB/s and the rate it kept. DIR is a
// scratch folder the server can reach; HOME should be a scratch folder too (known_hosts lands
// there).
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

#include <sys/resource.h>

#include "bench/BenchSupport.h"
#include "core/config/Config.h"
#include "core/control/Synchronize.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshSessionScope.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one transfer and returns its wall time in seconds. A failed transfer ends the whole
// benchmark with status 1, so every time kept for comparison comes from a transfer that reported
// success.
double seconds_of(std::function<bool()> const& job) {
  auto const start = Clock::now();
  if (!job()) {
    std::fprintf(stderr, "sftp_bench: a transfer failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the process's peak so far, so
// a later reading is never lower than an earlier one.
double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The ratio is theirs over ours: service 2.00 s against sftp 3.00 s prints 1.50, so a value above
// 1 means the service was faster.
void print_ratio(char const* what, double ours, char const* peer, double theirs) {
  std::printf("%-22s service %7.2f s, %-6s %7.2f s, speed ratio %.2f\n", what, ours, peer, theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_load();
  if (argc < 4) {
    std::fprintf(stderr, "usage: sftp_bench PORT KEY DIR [MB] [ROUNDS]\n");
    return 2;
  }
  std::string const port = argv[1];
  std::string const key = argv[2];
  fs::path const dir = argv[3];
  // std::stoul and std::stoi throw on a non-numeric argument, and nothing catches it, so the
  // program terminates.
  std::size_t const megabytes = argc > 4 ? std::stoul(argv[4]) : 1024;
  int const rounds = argc > 5 ? std::stoi(argv[5]) : 3;

  KVO_Core::SshAccount account;
  account.set_name("bench");
  account.set_user("root");
  account.set_host("127.0.0.1");
  account.port = static_cast<std::uint16_t>(std::stoul(port));
  account.keyFile = key;
  // Registers the account under the name "bench", the prefix that remote() puts on paths, so
  // "bench:<path>" reaches the loopback sshd with KEY.
  KVO_Core::Config::instance()->add(account, true);
  // The flag is never set in this program.
  std::atomic<bool> stop{false};
  KVO_Core::Synchronize::StopOverride running(stop);
  KVO_Core::SshSessionScope sessions;

  fs::create_directories(dir);
  fs::path const source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < megabytes; ++i) {
      // One byte in every 4096 is rewritten from the block index and the offset, so the blocks
      // differ from one another. For example, i=1 and j=4096 store char(4097), which is 1 in 8
      // bits.
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The server runs on this machine, so the same path names the same file on both sides. That is
  // why each result can be checked by reading it locally.
  auto const remote = [](fs::path const& p) {
    return Utilities::util::string_to_wstring("bench:" + p.string());
  };
  // With the host key unchecked and not recorded, sftp runs without prompting.
  std::string const ssh_options = " -q -P " + port + " -i " + key +
                                  " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
  // Writes the commands to a batch file and runs sftp -b on it. In batch mode sftp stops at the
  // first failing command and exits nonzero, which seconds_of then treats as a failed transfer.
  auto const sftp = [&](std::string const& batch) {
    fs::path const file = dir / "batch";
    std::ofstream(file) << batch << "\n";
    return std::system(
               ("sftp -b " + file.string() + ssh_options + " root@127.0.0.1 >/dev/null").c_str()) ==
           0;
  };

  double const rss_before = max_rss_mib();
  // Each best-of starts at 1e9 s, so the first round's time always replaces it. With ROUNDS of 0
  // no round runs and 1e9 is what gets printed.
  double ours_up = 1e9, ours_down = 1e9, peer_up = 1e9, peer_down = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Removed first so that each round's upload creates the file anew instead of writing over the
    // previous copy.
    fs::remove(dir / "up.bin");
    ours_up = std::min(ours_up, seconds_of([&] {
                         return KVO_Core::copy_fs_to_ssh(Utilities::from_path(source),
                                                         remote(dir / "up.bin")) ==
                                KVO_Core::CopyResult::Done;
                       }));
    fs::remove(dir / "down.bin.kvo-part");
    ours_down =
        std::min(ours_down, seconds_of([&] {
                   return KVO_Core::copy_ssh_to_fs(
                              remote(source), Utilities::from_path(dir / "down.bin.kvo-part")) ==
                          KVO_Core::CopyResult::Done;
                 }));
    // The sftp transfers use the same loopback server and the same file, alternating with the
    // service's transfers within each round.
    peer_up =
        std::min(peer_up, seconds_of([&] {
                   return sftp("put " + source.string() + " " + (dir / "peer_up.bin").string());
                 }));
    peer_down =
        std::min(peer_down, seconds_of([&] {
                   return sftp("get " + source.string() + " " + (dir / "peer_down.bin").string());
                 }));
    // Every round's copies, before the next round writes over them.
    for (char const* copy : {"up.bin", "down.bin.kvo-part", "peer_up.bin", "peer_down.bin"})
      if (!bench::same_content(source, dir / copy)) {
        std::fprintf(stderr, "sftp_bench: %s differs from the file\n", copy);
        return 1;
      }
    // The peer copies are removed after the check. The service's copies are instead removed at the
    // start of the next round.
    fs::remove(dir / "peer_up.bin");
    fs::remove(dir / "peer_down.bin");
  }
  // sftp and rclone run as child processes, which RUSAGE_SELF does not count, so this peak covers
  // only this process and the service's transfers inside it.
  double const rss_after_large = max_rss_mib();
  std::printf("%zu MiB file over loopback SFTP, best of %d rounds\n", megabytes, rounds);
  print_ratio("large file upload:", ours_up, "sftp", peer_up);
  print_ratio("large file download:", ours_down, "sftp", peer_down);
  std::printf("service max RSS: %.1f MiB before the transfers, %.1f MiB after them\n", rss_before,
              rss_after_large);

  // command -v exits 0 only when rclone is found on PATH.
  if (std::system("command -v rclone >/dev/null 2>&1") == 0) {
    // rclone reads its remote from the environment: no configuration file is written.
    std::string const rclone =
        "RCLONE_CONFIG_BENCH_TYPE=sftp RCLONE_CONFIG_BENCH_HOST=127.0.0.1 "
        "RCLONE_CONFIG_BENCH_USER=root RCLONE_CONFIG_BENCH_PORT=" +
        port + " RCLONE_CONFIG_BENCH_KEY_FILE=" + key +
        " rclone --config /dev/null -q --transfers 8 --checkers 16 --sftp-disable-hashcheck ";
    auto const run = [&](std::string const& args) {
      return std::system((rclone + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    // rclone is compared against the service's best times from the loop above; the service
    // transfers are not run again.
    double r_up = 1e9, r_down = 1e9;
    for (int round = 0; round < rounds; ++round) {
      fs::remove(dir / "rclone_up.bin");
      fs::remove(dir / "rclone_down.bin");
      r_up = std::min(
          r_up, seconds_of([&] {
            return run("copyto " + source.string() + " bench:" + (dir / "rclone_up.bin").string());
          }));
      r_down = std::min(r_down, seconds_of([&] {
                          return run("copyto bench:" + source.string() + " " +
                                     (dir / "rclone_down.bin").string());
                        }));
      for (char const* copy : {"rclone_up.bin", "rclone_down.bin"})
        if (!bench::same_content(source, dir / copy)) {
          std::fprintf(stderr, "sftp_bench: rclone's %s differs from the file\n", copy);
          return 1;
        }
    }
    print_ratio("large file upload:", ours_up, "rclone", r_up);
    print_ratio("large file download:", ours_down, "rclone", r_down);
  } else {
    std::printf("rclone is not installed: no comparison with it\n");
  }

  // The settings are copied, changed and set back whole. The limit then stays in force for the
  // rest of the process.
  auto settings = KVO_Core::Config::instance()->settings.get();
  settings.TransferLimitKB = 1024;
  KVO_Core::Config::instance()->settings.set(settings);
  fs::path const limited = dir / "limited.bin";
  {
    std::ofstream out(limited, std::ios::binary);
    // 8 << 20 bytes is 8 MiB, matching the 8192 KiB used in the rate below.
    out << std::string(8 << 20, 'l');
  }
  double const limited_time = seconds_of([&] {
    return KVO_Core::copy_fs_to_ssh(Utilities::from_path(limited), remote(dir / "limited.up")) ==
           KVO_Core::CopyResult::Done;
  });
  // The limited upload is checked like the others, so the reported rate belongs to a complete
  // copy.
  if (!bench::same_content(limited, dir / "limited.up")) {
    std::fprintf(stderr, "sftp_bench: the limited upload differs from the file\n");
    return 1;
  }
  // 8192 KiB divided by the time: an upload taking 8.00 s prints 1024 KiB/s, the configured limit,
  // while a shorter time shows a rate above it.
  std::printf("limit 1024 KiB/s: 8 MiB uploaded in %.2f s, %.0f KiB/s\n", limited_time,
              8192 / limited_time);
  return 0;
}
