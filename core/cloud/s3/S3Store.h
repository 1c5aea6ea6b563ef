// S3-compatible object storage as a web store: buckets are the folders of the account's root,
// keys below a bucket are files, and a key prefix ending in "/" is a folder (also when only its
// zero-length marker object exists). Failures are thrown as RemoteFailure (http::Error or
// SshUnreachable); nothing is retried. The only state that survives a call is in the store's
// KnownTimes: what a look, a download or an upload learnt of an object's own time, and what a
// listing of an object that memory knows takes from it (Entry::stat_mtime).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/Entry.h"
#include "core/cloud/WebStore.h"
#include "core/cloud/s3/S3KnownTimes.h"
#include "core/config/Accounts.h"
#include "core/run/CopyResult.h"

namespace KVO_Core::s3 {

class S3Store final : public WebStore {
 public:
  // None when nothing is there. The root and a bucket are folders; an object's time is its mtime
  // metadata, or the server's last-modified time for objects written by other tools.
  std::optional<webdav::Entry> stat(SshAccount const& account,
                                    std::string const& path) const override;
  // The object at the path alone, by one HEAD: none when no object has that key, whether or not a
  // folder of that name exists. A path naming the root or a bucket is looked at as stat does.
  std::optional<webdav::Entry> stat_file(SshAccount const& account,
                                         std::string const& path) const override;
  // The entries directly inside the folder, the root's being the buckets; a folder that does not
  // exist lists as empty. Names that are no plain UTF-8 entry name are left out.
  webdav::Listing list(SshAccount const& account, std::string const& path) const override;
  // Writes a folder marker; an existing folder, bucket or the root is success. Never makes
  // buckets.
  void make_directory(SshAccount const& account, std::string const& path) const override;
  // Deletes an object, or a folder's marker (objects below a folder are never touched).
  void remove(SshAccount const& account, std::string const& path) const override;
  // Copies an object on the server and then deletes the source. Folders are never moved and an
  // existing target is never replaced.
  void move(SshAccount const& account, std::string const& from,
            std::string const& to) const override;
  // Streams the object into `local` and gives it the object's time. Cancelled on a stop request,
  // the partial file left for the caller.
  CopyResult download(SshAccount const& account, std::string const& remote,
                      std::filesystem::path const& local) const override;
  // Writes the file as one object carrying its mtime: one PUT up to 16 MiB, a multipart upload
  // above. A failed or stopped upload leaves any earlier object as it was, and a multipart upload
  // that was started is aborted.
  // The upload is noted durably in the calling thread's staging record before it is asked for,
  // and its id while it is open.
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote, UploadCondition const& condition) const override;
  using WebStore::upload;
  // Aborts the multipart upload `upload_id` of the object; one the store no longer knows counts
  // as aborted.
  bool abort_upload(SshAccount const& account, std::string const& remote,
                    std::string const& upload_id) const override;
  // Aborts the open multipart uploads of the object: those an upload asked for and never learned
  // the id of are among them.
  bool abort_uploads_of(SshAccount const& account, std::string const& remote) const override;

  std::wstring_view kind_name() const override { return L"S3"; }
  bool lists_known_times() const override { return true; }
  bool upload_answer_proves_size() const override { return true; }
  bool copies_at_once() const override { return true; }
  // The time travels as the object's metadata, which stat reads back unchanged unless it is
  // negative: then the server's own time stands in.
  std::optional<std::int64_t> upload_keeps_times_from() const override { return 0; }

 private:
  // What a look, a download or an upload of this store learnt of an object's own time; the
  // store lives as long as the process, so a pass's learning answers the listings of later ones.
  mutable KnownTimes times_;
};

// The one store of every S3 account, for the dispatch by kind.
S3Store const& store();

}  // namespace KVO_Core::s3
