/*
 * Puts the age layer to work on sync targets. It checks an item's options, encrypts for the
 * configured recipient and decrypts by trying the stored identities in turn. It also compares an
 * encrypted file with a plain one without writing anything, and makes scratch files. Every call
 * reads identities and recipient from encryption_key afresh, so a changed key applies from the
 * next call on. decrypt_with does one decryption into a staging file that is noted in the staging
 * record before it is created. It then syncs, closes and renames that file without replacing
 * anything.
 */
#include "core/crypto/TargetEncryption.h"

#include "utilities/NoClobber.h"

#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <istream>
#include <optional>
#include <string>
#include <system_error>

#include "core/config/SyncItem.h"
#include "core/crypto/ComparingBuffer.h"
#include "core/crypto/EncryptionKey.h"
#include "core/crypto/OutputFile.h"
#include "platform/FileDescriptor.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"

namespace KVO_Core::target_encryption {

namespace {

using crypto_files::OutputFile;

// Attempts at a free name before giving up; every clash is someone else's file.
constexpr int NAME_ATTEMPTS = 1000;

// "<plain>.kvo-part", then "<plain>.<n>.kvo-part"; where the name grows too long for the file
// system, a short hidden name in the same folder.
std::filesystem::path staging_candidate(std::filesystem::path const& plain, int attempt,
                                        bool short_name) {
  // For example, plain /t/a.txt gives /t/a.txt.kvo-part at attempt 0 and /t/a.txt.2.kvo-part at
  // attempt 2. The short form gives /t/.decrypting-<pid>.2.kvo-part.
  std::string const number = attempt > 0 ? "." + std::to_string(attempt) : "";
  if (short_name)
    return plain.parent_path() /
           (".decrypting-" + std::to_string(::getpid()) + number + ".kvo-part");
  // Appending to the full name keeps the original extension in front of the suffix.
  std::filesystem::path name = plain;
  name += number + ".kvo-part";
  return name;
}

// One attempt with one identity: the plain file appears only when everything succeeded.
age::Result decrypt_with(std::filesystem::path const& encrypted, std::filesystem::path const& plain,
                         std::string const& identity, age::Progress const& progress) {
  // What a link leads to is never decrypted: it may be any file of the user's.
  platform::FileDescriptor fd(::open(encrypted.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Fails both when the file cannot be opened and when it is a link, because of O_NOFOLLOW.
  if (!fd) return age::ReadFailed;
  // The descriptor now belongs to the stream buffer, which closes it.
  __gnu_cxx::stdio_filebuf<char> buffer(fd.release(), std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  std::filesystem::path staging;
  std::unique_ptr<OutputFile> out;
  bool short_name = false;
  // Noted before it exists: a kill leaves nothing the next pass cannot clear.
  std::optional<Utilities::staging::Noted> noted;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    staging = staging_candidate(plain, attempt, short_name);
    // The previous candidate's note is released before a new one is taken.
    noted.reset();
    noted.emplace(Utilities::staging::Entry{
        Utilities::staging::Kind::Local, Utilities::from_path(staging), {}});
    // O_EXCL turns a clash with an existing file into EEXIST instead of overwriting it.
    out = std::make_unique<OutputFile>(staging, O_CREAT | O_EXCL, 0666);
    if (out->is_open()) break;
    // A name that is too long switches to the short form just once and restarts numbering at 0,
    // since the loop increment turns -1 into 0. Any error other than EEXIST stops the search.
    if (errno == ENAMETOOLONG && !short_name) {
      short_name = true;
      attempt = -1;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!out->is_open()) return age::WriteFailed;
  age::Result result = age::decrypt(in, out->stream(), identity, progress);
  // Syncs only after a successful decryption but always closes, so the descriptor is released on
  // every path.
  bool const synced = result == age::Ok && out->sync();
  bool const closed = out->close();
  // A sync or close failure replaces only Ok, so an earlier cause such as WrongKey is kept and the
  // next identity can still be tried.
  if (result == age::Ok && (!synced || !closed)) result = age::WriteFailed;
  // An existing file is never replaced: the name was chosen free by the caller.
  if (result == age::Ok && Utilities::no_clobber::rename(staging, plain)) result = age::WriteFailed;
  // The staging file is removed on every failure, including a failed rename.
  if (result != age::Ok) ::unlink(staging.c_str());
  return result;
}

}  // namespace

// Checks run in order and the first match wins: two-way, then move tracking, then an Ssh source. A
// missing source passes.
std::optional<std::wstring> combination_refusal(SyncItem const& item) {
  char const* id = nullptr;
  if (!item.flags.encryptTarget)
    return std::nullopt;
  else if (item.flags.twoWaySync)
    id = "encryption_not_with_two_way";
  else if (item.flags.trackMoves)
    id = "encryption_not_with_track_moves";
  else if (item.source() && item.source()->kind == SyncPath::Ssh)
    id = "encryption_needs_local_source";
  else
    return std::nullopt;
  return Utilities::translation::translate(id);
}

std::optional<std::wstring> refusal(SyncItem const& item) {
  // Checked first, so a missing key never hides a combination that a key would not cure.
  if (auto combination = combination_refusal(item)) return combination;
  if (item.flags.encryptTarget && !encryption_key::recipient())
    return Utilities::translation::translate("encryption_key_missing");
  return std::nullopt;
}

age::Result encrypt_file(std::filesystem::path const& source, std::filesystem::path const& target,
                         age::Progress const& progress) {
  auto const recipient = encryption_key::recipient();
  if (!recipient) return age::Failed;
  std::ifstream in(source, std::ios::binary);
  if (!in) return age::ReadFailed;
  // Truncates an existing target, so a failure part way through leaves it shortened.
  OutputFile out(target, O_CREAT | O_TRUNC, 0666);
  if (!out.is_open()) return age::WriteFailed;
  age::Result result = age::encrypt(in, out.stream(), *recipient, progress);
  // A close failure replaces only Ok and keeps the encryption's own cause.
  if (!out.close() && result == age::Ok) result = age::WriteFailed;
  return result;
}

age::Result decrypt_file(std::filesystem::path const& encrypted, std::filesystem::path const& plain,
                         age::Progress const& progress) {
  // Stays WrongKey when there are no identities at all.
  age::Result result = age::WrongKey;
  for (auto const& identity : encryption_key::identities()) {
    result = decrypt_with(encrypted, plain, identity, progress);
    // Any result other than WrongKey ends the search, so after ReadFailed or Damaged no further
    // identity is tried.
    if (result != age::WrongKey) break;
  }
  return result;
}

bool encrypted_file(std::filesystem::path const& file) {
  std::ifstream in(file, std::ios::binary);
  return in && age::encrypted(in);
}

std::pair<bool, bool> holds(std::filesystem::path const& encrypted,
                            std::filesystem::path const& plain) {
  for (auto const& identity : encryption_key::identities()) {
    // Both streams are opened again for each identity, because a failed attempt has already
    // consumed them.
    std::ifstream in(encrypted, std::ios::binary);
    std::ifstream original(plain, std::ios::binary);
    // If the files never open, the loop ends with the undecided result.
    if (!in || !original) continue;
    ComparingBuffer comparing(original);
    std::ostream sink(&comparing);
    age::Result const result = age::decrypt(in, sink, identity, {});
    if (result == age::WrongKey) continue;
    if (result != age::Ok) return {false, true};
    // A plain file longer than the decrypted output leaves bytes unread and is not equal.
    bool const rest_empty = original.rdbuf()->sgetc() == std::char_traits<char>::eof();
    return {comparing.equal() && rest_empty, true};
  }
  return {false, false};
}

std::filesystem::path scratch_file() {
  // A counter shared by all threads together with the process id gives names that no other thread
  // or process here repeats; the first number is 1.
  static std::atomic<std::uint32_t> counter{0};
  std::filesystem::path const folder = std::filesystem::temp_directory_path();
  std::string const prefix = "pellimoravin-encrypting-" + std::to_string(::getpid()) + "-";
  std::filesystem::path name;
  int error = EEXIST;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    name = folder / (prefix + std::to_string(counter.fetch_add(1) + 1) + ".tmp");
    // Exclusive and without following links: the temporary folder is shared with other users.
    platform::FileDescriptor const fd(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The descriptor closes when it goes out of scope, while the empty file stays for the caller.
    if (fd) return name;
    error = errno;
    if (error != EEXIST) break;
  }
  // The error is EEXIST when every attempt clashed.
  throw std::filesystem::filesystem_error("scratch file not creatable", name,
                                          std::error_code(error, std::generic_category()));
}

std::wstring message(age::Result result) {
  switch (result) {
    case age::Cancelled:
      return Utilities::translation::translate("copy_cancelled");
    case age::ReadFailed:
      return Utilities::translation::translate("encryption_read_failed");
    case age::WriteFailed:
      return Utilities::translation::translate("encryption_write_failed");
    case age::NotEncrypted:
      return Utilities::translation::translate("encryption_not_encrypted");
    case age::WrongKey:
      return Utilities::translation::translate("encryption_wrong_key");
    case age::Damaged:
      return Utilities::translation::translate("encryption_damaged");
    case age::Failed:
      return Utilities::translation::translate("encryption_failed");
    // Ok and any other value get an empty text.
    default:
      return {};
  }
}

}  // namespace KVO_Core::target_encryption
