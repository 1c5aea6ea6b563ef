#include "core/sync/transfer/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sync/sides/CopyFailure.h"
#include "platform/FileDescriptor.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

namespace {

std::wstring free_name(std::wstring const& destination) {
  std::wstring name = Utilities::staging::free_staging_path(destination);
  if (name.empty())
    throw SyncException(fsu::make_error_message(fsu::file_conflict) + L": " +
                        Utilities::staging::staging_path(destination));
  return name;
}

}  // namespace

Staging::Staging(std::wstring const& destination, bool written_here) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    name_ = free_name(destination);
    path_ = Utilities::to_path(name_);
    noted_.reset();
    noted_.emplace(Utilities::staging::Entry{Utilities::staging::Kind::Local, name_, {}});
    made_ = Utilities::staging::claim(path_, written_here);
    if (made_ || errno != EEXIST) return;
  }
  noted_.reset();
  throw SyncException(fsu::make_error_message(fsu::file_conflict) + L": " + name_);
}

Staging::~Staging() {
  if (made_) {
    // A folder above it renamed while the copy ran takes the file along: it is noted by what it
    // is, so that the pass that meets it where it went removes it.
    if (!placed_ && Utilities::staging::carried_off(path_, *made_))
      if (Utilities::staging::Record* record = Utilities::staging::current())
        record->note(
            {Utilities::staging::Kind::Lost, name_, Utilities::staging::identity_of(*made_)}, true);
    if (!Utilities::staging::release(path_, *made_, !placed_)) noted_->keep();
    return;
  }
  // Nothing could be made here (the copy's own writer fails alike): should a file stand there
  // after all, the next pass clears it.
  struct stat st {};
  if (!placed_ && ::lstat(path_.c_str(), &st) == 0) noted_->keep();
}

std::error_code Staging::sync_data() {
  auto const last_error = [] { return std::error_code(errno, std::generic_category()); };
  if (copy_.written)
    return ::fdatasync(copy_.written.get()) == 0 ? std::error_code() : last_error();
  platform::FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || ::fdatasync(file.get()) != 0) return last_error();
  if (int const error = file.close(); error != 0) return {error, std::generic_category()};
  return {};
}

}  // namespace KVO_Core
