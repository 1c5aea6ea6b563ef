#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/crypto/TargetEncryption.h"
#include "core/versions/RecycleBin.h"
#include "core/versions/Restore.h"
#include "platform/FileDescriptor.h"
#include "utilities/Logging.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::restore {

namespace fs = std::filesystem;
using Utilities::LogLevel;

namespace {

constexpr int MAX_NUMBERED_NAMES = 10000;

std::wstring system_message(std::error_code const& error) {
  return Utilities::util::string_to_wstring(error.message());
}

bool taken(fs::path const& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

void log_copy_failure(fs::path const& from, fs::path const& to, std::error_code const& error) {
  Utilities::Logging::instance().log(
      LogLevel::Error, Utilities::translation::translate("copying_label"),
      Utilities::from_path(from), Utilities::from_path(to), system_message(error));
}

std::string local_minutes(Microseconds when) {
  auto seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M", &local);
  return text;
}

// into/name when free, else "<stem> (<date time>)<ext>", then with " 2", " 3", ... before the
// extension; none when every candidate is taken.
std::optional<fs::path> free_destination(fs::path const& into, fs::path const& name,
                                         Microseconds when) {
  if (!taken(into / name)) return into / name;
  auto label = name.stem().native() + " (" + local_minutes(when) + ")";
  auto extension = name.extension().native();
  if (!taken(into / (label + extension))) return into / (label + extension);
  for (int n = 2; n < MAX_NUMBERED_NAMES; ++n) {
    auto candidate = into / (label + " " + std::to_string(n) + extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_link(fs::path const& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// Writes everything in data; false with errno set.
bool write_all(int fd, char const* data, std::size_t size) {
  while (size > 0) {
    ssize_t const put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Copies the regular file from, opened without following a link, into the new file to with
// from's mode. A link swapped in for the generation meanwhile fails the copy rather than being
// read through.
std::error_code copy_regular(fs::path const& from, fs::path const& to) {
  platform::FileDescriptor const in(
      ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return last_error();
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  platform::FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return last_error();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t const got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error();
    if (got == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) return last_error();
  }
  if (::fchmod(out.get(), status.st_mode & 07777) != 0) return last_error();
  if (int const error = out.close(); error != 0) return {error, std::generic_category()};
  return {};
}

// The same link again at the new name; symlink never replaces an existing entry.
std::error_code copy_link(fs::path const& from, fs::path const& to) {
  std::error_code error;
  auto const text = fs::read_symlink(from, error);
  if (!error) fs::create_symlink(text, to, error);
  return error;
}

// Copies a plain generation under a staging name and moves it onto destination without
// replacing anything; the destination's write time becomes now. A link is copied as a link.
bool copy_generation(fs::path const& location, fs::path const& destination) {
  if (is_link(location)) {
    if (auto error = copy_link(location, destination)) {
      log_copy_failure(location, destination, error);
      return false;
    }
    return true;
  }
  auto staging = Utilities::no_clobber::staging_name(destination);
  Utilities::staging::Noted const noted(
      {Utilities::staging::Kind::Local, Utilities::from_path(staging), {}});
  std::error_code error = copy_regular(location, staging);
  if (!error) error = Utilities::no_clobber::rename(staging, destination);
  if (error) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    log_copy_failure(location, destination, error);
    return false;
  }
  fs::last_write_time(destination, fs::file_time_type::clock::now(), error);
  return true;
}

// none: a link, no age file, or no key opens it; true: decrypted into destination; false: failed
// (logged).
std::optional<bool> decrypted(fs::path const& copy, fs::path const& destination) {
  if (is_link(copy) || !target_encryption::encrypted_file(copy)) return std::nullopt;
  // Decrypted under a staging name and moved in without replacing: a file that appears at the
  // destination meanwhile is neither truncated nor removed.
  auto staging = Utilities::no_clobber::staging_name(destination);
  Utilities::staging::Noted const noted(
      {Utilities::staging::Kind::Local, Utilities::from_path(staging), {}});
  auto result = target_encryption::decrypt_file(copy, staging, {});
  std::error_code ignored;
  if (result == age::WrongKey) {
    fs::remove(staging, ignored);
    return std::nullopt;
  }
  if (result != age::Ok) {
    fs::remove(staging, ignored);
    Utilities::Logging::instance().log(
        LogLevel::Error, target_encryption::message(result) + L": " + Utilities::from_path(copy));
    return false;
  }
  if (auto error = Utilities::no_clobber::rename(staging, destination)) {
    fs::remove(staging, ignored);
    log_copy_failure(copy, destination, error);
    return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> put_back(Restorable const& restorable, fs::path const& into) {
  std::error_code error;
  fs::create_directories(into, error);
  if (error) {
    Utilities::Logging::instance().log(
        LogLevel::Error, Utilities::translation::translate("restore_dir_not_creatable"),
        Utilities::from_path(into), system_message(error));
    return std::nullopt;
  }
  auto destination = free_destination(into, restorable.origin.filename(), restorable.when);
  if (!destination) {
    Utilities::Logging::instance().log(
        LogLevel::Error, Utilities::translation::translate("recycle_bin_target_exists"),
        Utilities::from_path(into / restorable.origin.filename()));
    return std::nullopt;
  }

  if (restorable.kind == Restorable::Kind::Replaced) {
    auto done = decrypted(restorable.location, *destination);
    if (!done && !copy_generation(restorable.location, *destination)) return std::nullopt;
    if (done && !*done) return std::nullopt;
  } else {
    auto& bin = RecycleBin::instance();
    auto relative = restorable.location.lexically_relative(bin.bin_path());
    auto done = decrypted(restorable.location, *destination);
    if (!done) {
      if (!bin.take_item(relative, *destination)) return std::nullopt;
    } else if (!*done) {
      return std::nullopt;
    } else if (!bin.remove_item(relative)) {
      // The file is back; failing now would only make a second dated copy on a retry.
      Utilities::Logging::instance().log(LogLevel::Warning,
                                         Utilities::translation::translate("restore_bin_item_kept"),
                                         Utilities::from_path(restorable.location));
    }
  }
  Utilities::Logging::instance().log(
      LogLevel::Info, Utilities::translation::translate("restore_done"),
      Utilities::from_path(restorable.location), Utilities::from_path(*destination));
  return destination;
}

}  // namespace KVO_Core::restore
