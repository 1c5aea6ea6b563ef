// The S3 store's operations against the strict-signature server: awkward names through every
// operation, folders and their markers, paging, foreign objects, refusals and a wrong secret.
#include "s3_fixture.h"

#include <functional>

#include "utilities/Translation.h"

namespace {

using namespace s3_test;
using Utilities::FilesystemUtil::FileInfoResult;
using S3Store = S3Test;

std::vector<std::string> names_of(std::vector<webdav::Entry> const& entries) {
  std::vector<std::string> names;
  for (webdav::Entry const& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

std::string text_of(char const* id, std::string const& what) {
  return Utilities::translation::translate_utf8(id) + what;
}

TEST_F(S3Store, AwkwardNamesGoThroughEveryOperation) {
  std::string const names[] = {"with blank.txt", "hash#.txt",       "per%25cent.txt",
                               "plus+and=.txt",  "caf\xC3\xA9.txt", "smile\xF0\x9F\x98\x80.txt",
                               "tilde~!'()*"};
  std::string const folder = "d\xC3\xAE r #%+\xF0\x9F\x98\x80";
  ASSERT_NO_THROW(store.make_directory(account, at(folder)));
  std::time_t when = 1'600'000'000;
  for (std::string const& name : names) {
    SCOPED_TRACE(name);
    fs::path const file = local("up", "content of " + name, ++when);
    ASSERT_EQ(store.upload(file, account, at(folder + "/" + name)), CopyResult::Done);
    std::optional<webdav::Entry> const entry = store.stat(account, at(folder + "/" + name));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, name);
    EXPECT_FALSE(entry->is_dir);
    EXPECT_EQ(entry->size, ("content of " + name).size());
    EXPECT_EQ(entry->mtime, when);

    fs::path const back = dir.path() / "back";
    ASSERT_EQ(store.download(account, at(folder + "/" + name), back), CopyResult::Done);
    EXPECT_EQ(read_file(back), "content of " + name);
    EXPECT_EQ(mtime_of(back), when);
  }
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_of(store.list(account, at(folder))), expected);
  EXPECT_EQ(names_of(store.list(account, bucket)), std::vector<std::string>{folder + "/"});

  // A server-side copy keeps the object's metadata, so a moved file keeps its time.
  for (std::string const& name : names) {
    SCOPED_TRACE(name);
    ASSERT_NO_THROW(store.move(account, at(folder + "/" + name), at("moved/" + name + " 2")));
    EXPECT_FALSE(store.stat(account, at(folder + "/" + name)));
    std::optional<webdav::Entry> const moved = store.stat(account, at("moved/" + name + " 2"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, ("content of " + name).size());
    ASSERT_NO_THROW(store.remove(account, at("moved/" + name + " 2")));
    EXPECT_FALSE(store.stat(account, at("moved/" + name + " 2")));
  }
  EXPECT_EQ(store.stat(account, at("moved/" + names[0] + " 2")), std::nullopt);
  EXPECT_EQ(store.stat(account, at("moved/" + names[4] + " 2")), std::nullopt);
}

TEST_F(S3Store, MovedObjectKeepsItsTime) {
  ASSERT_EQ(store.upload(local("a", "abc", 1'234'567'890), account, at("a.txt")), CopyResult::Done);
  store.move(account, at("a.txt"), at("sub/b.txt"));
  std::optional<webdav::Entry> const moved = store.stat(account, at("sub/b.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->mtime, 1'234'567'890);
  EXPECT_FALSE(store.stat(account, at("a.txt")));
}

TEST_F(S3Store, FoldersExistByMarkerOrByWhatLiesBelow) {
  ASSERT_NO_THROW(store.make_directory(account, at("photos/2024")));
  std::optional<webdav::Entry> marker_only = store.stat(account, at("photos/2024"));
  ASSERT_TRUE(marker_only);
  EXPECT_TRUE(marker_only->is_dir);
  EXPECT_EQ(marker_only->name, "2024");
  EXPECT_TRUE(store.list(account, at("photos/2024")).empty());
  EXPECT_EQ(names_of(store.list(account, at("photos"))), std::vector<std::string>{"2024/"});

  store.upload(local("a", "a", 1'000'000'000), account, at("photos/2024/a.jpg"));
  store.upload(local("r", "r", 1'000'000'000), account, at("photos/2024/raw/r.cr2"));
  EXPECT_EQ(names_of(store.list(account, at("photos/2024"))),
            (std::vector<std::string>{"a.jpg", "raw/"}));
  EXPECT_TRUE(store.stat(account, at("photos/2024/raw"))->is_dir);  // by the listing, no marker

  // Existing folders, the bucket and the root are success; nothing is made twice.
  for (std::string const& path : {at("photos/2024"), at("photos/2024/raw"), bucket, std::string()})
    EXPECT_NO_THROW(store.make_directory(account, path)) << path;
  EXPECT_EQ(failure_of([&] { store.make_directory(account, at("photos/2024/a.jpg")); }),
            std::make_pair(FileInfoResult::unknown_error,
                           text_of("s3_name_taken", at("photos/2024/a.jpg"))));
  EXPECT_EQ(failure_of([&] { store.make_directory(account, "no-such-bucket-kvo"); }).second,
            text_of("s3_bucket_missing", "no-such-bucket-kvo"));

  // Removing a folder removes its marker only; what lies below keeps it there.
  store.remove(account, at("photos/2024"));
  EXPECT_TRUE(store.stat(account, at("photos/2024/a.jpg")));
  EXPECT_TRUE(store.stat(account, at("photos/2024"))->is_dir);
  store.remove(account, at("photos/2024/a.jpg"));
  store.remove(account, at("photos/2024/raw/r.cr2"));
  EXPECT_FALSE(store.stat(account, at("photos/2024")));
  EXPECT_TRUE(store.list(account, at("photos/2024")).empty());

  std::optional<webdav::Entry> const root = store.stat(account, "/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_dir);
  EXPECT_EQ(store.stat(account, bucket)->name, bucket);
  EXPECT_FALSE(store.stat(account, "no-such-bucket-kvo"));
  std::vector<std::string> const buckets = names_of(store.list(account, ""));
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), bucket + "/"), buckets.end());
  // Below a bucket that does not exist the listing probe fails: not a plain "nothing here".
  EXPECT_EQ(failure_of([&] { store.stat(account, "no-such-bucket-kvo/a"); }).first,
            FileInfoResult::file_not_exist);
}

// A look for a file alone is one HEAD: an object gives its size and time as stat does, a folder
// or nothing at the name gives none.
TEST_F(S3Store, AFileAloneIsLookedAtByOneHead) {
  store.upload(local("a", "abc", 1'000'000'000), account, at("docs/a.txt"));
  store.make_directory(account, at("docs/marked"));
  std::string const before = server().log(bucket);
  struct Case {
    std::string path;
    bool found;
  } const cases[] = {
      {"docs/a.txt", true}, {"docs/missing.txt", false}, {"docs", false}, {"docs/marked", false}};
  for (Case const& c : cases) {
    std::optional<webdav::Entry> const file = store.stat_file(account, at(c.path));
    EXPECT_EQ(file.has_value(), c.found) << c.path;
    if (file) {
      EXPECT_EQ(file->size, 3u);
      EXPECT_EQ(file->mtime, 1'000'000'000);
      EXPECT_FALSE(file->is_dir);
    }
  }
  std::string const log = server().log(bucket).substr(before.size());
  EXPECT_EQ(requests(log, {"HEAD "}), 4) << log;
  EXPECT_EQ(requests(log, {"list-type"}), 0) << log;
}

// A look at a folder is one HEAD of the name and one short listing below it, whether the folder
// is there by its marker, by what lies below, or not at all: the listing shows the marker too.
// Making a folder adds its marker's PUT alone.
TEST_F(S3Store, AFolderIsLookedAtByOneHeadAndOneListing) {
  store.make_directory(account, at("docs/marked"));
  store.upload(local("a", "abc", 1'000'000'000), account, at("docs/filled/a.txt"));
  // A sibling whose name begins with the folder's is no part of it.
  store.upload(local("b", "b", 1'000'000'000), account, at("docs/markedly.txt"));
  struct Case {
    std::string path;
    bool found;
  } const cases[] = {
      {"docs/marked", true}, {"docs/filled", true}, {"docs/missing", false}, {"docs/mark", false}};
  for (Case const& c : cases) {
    std::string const before = server().log(bucket);
    std::optional<webdav::Entry> const folder = store.stat(account, at(c.path));
    std::string const log = server().log(bucket).substr(before.size());
    EXPECT_EQ(folder.has_value(), c.found) << c.path;
    if (folder) {
      EXPECT_TRUE(folder->is_dir) << c.path;
    }
    EXPECT_EQ(requests(log, {"HEAD "}), 1) << c.path << "\n" << log;
    EXPECT_EQ(requests(log, {"list-type"}), 1) << c.path << "\n" << log;
  }
  std::string const before = server().log(bucket);
  store.make_directory(account, at("docs/new"));
  std::string const log = server().log(bucket).substr(before.size());
  EXPECT_EQ(requests(log, {"HEAD "}) + requests(log, {"list-type"}) + requests(log, {"PUT "}), 3)
      << log;
  EXPECT_TRUE(store.stat(account, at("docs/new"))->is_dir);
}

TEST_F(S3Store, RefusalsLeaveEverythingInPlace) {
  store.upload(local("a", "source", 1'000'000'000), account, at("a.txt"));
  store.upload(local("b", "target", 1'000'000'000), account, at("b.txt"));
  store.make_directory(account, at("folder"));
  struct Case {
    char const* what;
    std::function<void()> operation;
    std::string text;
  } const cases[] = {
      {"move onto a file", [&] { store.move(account, at("a.txt"), at("b.txt")); },
       text_of("s3_name_taken", at("b.txt"))},
      {"move onto itself", [&] { store.move(account, at("a.txt"), at("/a.txt")); },
       text_of("s3_name_taken", at("/a.txt"))},
      {"move onto a folder", [&] { store.move(account, at("a.txt"), at("folder")); },
       text_of("s3_name_taken", at("folder"))},
      {"move onto a bucket", [&] { store.move(account, at("a.txt"), bucket); },
       text_of("s3_name_taken", bucket)},
      {"move a folder", [&] { store.move(account, at("folder"), at("f2")); },
       text_of("s3_folder_not_renamable", at("folder"))},
      {"move nothing", [&] { store.move(account, at("none"), at("n2")); },
       text_of("s3_file_missing", at("none"))},
      {"remove a bucket", [&] { store.remove(account, bucket); },
       text_of("s3_file_missing", bucket)},
      {"download a bucket", [&] { store.download(account, bucket, dir.path() / "x"); },
       text_of("s3_not_an_object", bucket)},
      {"upload onto a bucket", [&] { store.upload(dir.path() / "a", account, bucket + "/"); },
       text_of("s3_not_an_object", bucket + "/")},
      {"upload a missing file", [&] { store.upload(dir.path() / "none", account, at("x")); },
       text_of("local_file_open_error", (dir.path() / "none").string())},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(c.operation), std::make_pair(FileInfoResult::unknown_error, c.text));
  }
  // Removing what is not there says so: a caller clearing a leftover takes it as gone.
  EXPECT_EQ(failure_of([&] { store.remove(account, at("none")); }),
            std::make_pair(FileInfoResult::file_not_exist, text_of("s3_file_missing", at("none"))));
  fs::path const back = dir.path() / "back";
  store.download(account, at("a.txt"), back);
  EXPECT_EQ(read_file(back), "source");
  store.download(account, at("b.txt"), back);
  EXPECT_EQ(read_file(back), "target");
  EXPECT_TRUE(store.stat(account, at("folder"))->is_dir);
}

TEST_F(S3Store, ThousandsOfKeysArriveOverPages) {
  server().put_empty_objects(bucket, "many/k", 2500);
  std::vector<webdav::Entry> const entries = store.list(account, at("many"));
  ASSERT_EQ(entries.size(), 2500u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "k%05zu", i);
    ASSERT_EQ(entries[i].name, expected);
  }
  EXPECT_GE(requests(server().log(bucket), {"GET", "continuation-token=", " 200"}), 2);
}

TEST_F(S3Store, ObjectsOfOtherToolsTakeTheServerTime) {
  server().put_object(bucket, "foreign.txt", "written elsewhere");
  std::optional<webdav::Entry> const entry = store.stat(account, at("foreign.txt"));
  ASSERT_TRUE(entry);
  std::time_t const now = std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(entry->mtime), static_cast<double>(now), 120.0);
  fs::path const back = dir.path() / "foreign";
  ASSERT_EQ(store.download(account, at("foreign.txt"), back), CopyResult::Done);
  EXPECT_EQ(read_file(back), "written elsewhere");
  EXPECT_EQ(mtime_of(back), entry->mtime);
  // The listing names keys with "//" runs, which are no entry names, under no name at all; a
  // backslash is a character of a key like any other.
  server().put_object(bucket, "odd//double", "x");
  server().put_object(bucket, "odd/back\\slash", "x");
  server().put_object(bucket, "odd/fine", "x");
  EXPECT_EQ(names_of(store.list(account, at("odd"))),
            (std::vector<std::string>{"back\\slash", "fine"}));
}

// A refused login says which half of it is wrong, after a listing as after a HEAD, whose answer
// has no body to say it; a HEAD refused for another cause stays a denied object.
TEST_F(S3Store, WrongSecretOrAddressIsRefused) {
  SshAccount const wrong = account_of(server(), server().secret_key() + "x");
  auto const [reason, text] = failure_of([&] { store.list(wrong, bucket); });
  EXPECT_EQ(reason, FileInfoResult::authentication_failed);
  EXPECT_EQ(text.rfind("S3 HTTP 403: The request signature we calculated does not match", 0), 0u)
      << text;
  SshAccount unknown = account;
  unknown.set_user("AKIANOSUCHKEY0000000");
  for (auto const& [login, said] :
       {std::pair{wrong, "s3_secret_wrong"}, std::pair{unknown, "s3_key_id_wrong"}}) {
    for (std::function<void()> const& call : std::initializer_list<std::function<void()>>{
             [&] { store.list(login, bucket); }, [&] { store.stat(login, at("a")); }}) {
      try {
        call();
        ADD_FAILURE() << said;
      } catch (RemoteFailure const& e) {
        EXPECT_EQ(e.reason, FileInfoResult::authentication_failed) << said << e.what();
        EXPECT_EQ(e.reason_text, Utilities::translation::translate(said)) << e.what();
      }
    }
  }
  server().set_faults(bucket, R"([{"method": "HEAD", "action": "status", "status": 403}])");
  EXPECT_EQ(failure_of([&] { store.stat(account, at("a")); }),
            std::make_pair(FileInfoResult::unknown_error, text_of("s3_access_denied", at("a"))));

  SshAccount far = account;
  far.url = "http://s3.example.org";
  EXPECT_EQ(failure_of([&] { store.list(far, bucket); }),
            std::make_pair(FileInfoResult::unknown_error,
                           text_of("webdav_url_not_https", "http://s3.example.org")));
}

}  // namespace
