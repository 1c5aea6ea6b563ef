// The advisory lock that every writer of the configuration holds from its reading of the file to
// the rename of its write, so that no writer puts a file in place that lacks a change another
// process made meanwhile: a flock on "<configuration file>.lock" beside the file.
//
// Within a process the lock nests: a thread that holds it may take it again (the write inside an
// edit), other threads wait for it as other processes do. A process locks one configuration file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace KVO_Core {

class ConfigLock {
 public:
  // Waits up to `patience` for the lock of `config_file`; held() tells whether it came.
  ConfigLock(std::filesystem::path const& config_file, std::chrono::milliseconds patience);
  ~ConfigLock();
  ConfigLock(ConfigLock const&) = delete;
  ConfigLock& operator=(ConfigLock const&) = delete;

  bool held() const { return held_; }
  // Why the lock file could not be opened (a link or a folder at its place, translated); empty
  // when it was only held by another writer, or held here.
  std::string unusable() const { return unusable_; }

  // The lock file that belongs to a configuration file.
  static std::filesystem::path file_of(std::filesystem::path const& config_file);

 private:
  bool held_ = false;
  std::string unusable_;
};

}  // namespace KVO_Core
