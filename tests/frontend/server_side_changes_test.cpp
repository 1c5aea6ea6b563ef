// Another client changes what an item holds on its server, run by the command on each kind of
// place: an edit on both sides of a two-way item, a folder where a file was, a folder at a
// version's name, the versions a two-way item keeps on each of its sides, and the permission
// bits of the files a store that keeps none brings.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "frontend/frontend_fixture.h"
#include "frontend/server_stores.h"

namespace {

using namespace frontend_test;

std::string const CLASH = "A file and a folder of the same name, nothing copied: ";

class ServerSideChanges : public FrontEnd, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { ASSERT_EQ(store->problem(), ""); }

  fs::path src() const { return files / "data"; }

  // The item "it" from src() to the store's folder; `keep` versions, none for 0.
  void configure(bool two_way, int keep) {
    std::string config =
        config_with_accounts({tree_item("it", src(), store->target(), two_way)}, store->accounts());
    if (keep > 0) {
      std::string const off = R"("fatherSonPrinciple": "false")";
      config.replace(
          config.find(off), off.size(),
          R"("fatherSonPrinciple": "true", "maxGenerations": ")" + std::to_string(keep) + "\"");
    }
    write_config(config);
  }
  // A local file written an hour ago, so that a later edit on either side counts as one.
  void write_old(std::string const& relative, std::string const& content) const {
    test_support::write_file(src() / relative, content);
    fs::last_write_time(src() / relative, fs::file_time_type::clock::now() - 1h);
  }
  Outcome command(std::string const& verb) const { return cli({verb, "it"}); }
  // The files of src() whose names begin with `stem`, by name.
  std::map<std::string, std::string> local_files(std::string const& stem) const {
    std::map<std::string, std::string> found;
    for (auto const& [name, content] : tree_of(src()))
      if (name.starts_with(stem) && content != "/") found[name] = content;
    return found;
  }

  std::unique_ptr<Store> store = GetParam().make();
};

// Both sides edited since the last pass, one edit alike in size and time: neither edit is lost,
// each side holds both, the other's under a conflict copy's name that says where it came from.
class TwoWayEdits : public ServerSideChanges {};

TEST_P(TwoWayEdits, EditsOnBothSidesKeepBothVersions) {
  struct Edit {
    char const* file;
    char const* laptop;
    char const* phone;
  } const edits[] = {
      {"same.txt", "EDIT BY LAPTOP\n", "EDIT BY PHONE!\n"},
      {"sizes.txt", "laptop\n", "the phone's longer edit\n"},
  };
  for (Edit const& edit : edits) write_old(edit.file, "as synchronised\n");
  configure(true, 0);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  // Each edit has another size than the synchronised file: both sides changed whatever the times.
  for (Edit const& edit : edits) {
    store->overwrite(edit.file, edit.phone);
    test_support::write_file(src() / edit.file, edit.laptop);
    fs::last_write_time(src() / edit.file,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                            std::chrono::seconds{store->time_of(edit.file)}}));
  }
  Outcome const preview = command("preview");
  EXPECT_EQ((preview.out + preview.err).find("Nothing to do"), std::string::npos) << preview.out;
  Outcome const run = command("run");
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();

  std::string const host = store->accounts().empty() ? "" : ", 127.0.0.1)";
  for (Edit const& edit : edits) {
    std::string const stem = fs::path(edit.file).stem().string();
    std::map<std::string, std::string> const here = local_files(stem);
    std::set<std::string> contents;
    for (auto const& [name, content] : here) {
      contents.insert(content);
      EXPECT_EQ(store->read(name), content) << name << " differs on the server";
      if (name != edit.file) {
        EXPECT_NE(name.find(" (conflict "), std::string::npos) << name;
        EXPECT_NE(name.find(host), std::string::npos) << name;
      }
    }
    EXPECT_EQ(here.size(), 2u) << edit.file << "\n" << run.out << log();
    EXPECT_EQ(contents, (std::set<std::string>{edit.laptop, edit.phone})) << edit.file;
  }
}

// A folder that another client put where a file of the item was is an error of each pass that
// names both; neither is copied over, moved or deleted.
TEST_P(ServerSideChanges, AFolderWhereAFileWasIsAnError) {
  write_old("a.txt", "ours\n");
  write_old("b.txt", "bee\n");
  configure(true, 0);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  store->replace_by_folder("a.txt", "inner.txt", "theirs\n");

  std::string const named = CLASH + (src() / "a.txt").string() + " <-> ";
  for (char const* verb : {"preview", "run", "run"}) {
    Outcome const pass = command(verb);
    std::string const said = pass.out + pass.err;
    EXPECT_EQ(pass.status, 1) << verb << "\n" << said << log();
    EXPECT_NE(said.find(named), std::string::npos) << verb << "\n" << said;
  }
  EXPECT_EQ(test_support::read_file(src() / "a.txt"), "ours\n");
  EXPECT_EQ(store->read("a.txt/inner.txt"), "theirs\n");
  EXPECT_EQ(store->read("b.txt"), "bee\n");
}

// A backup that keeps versions: a folder at a file's name is never moved aside as its version,
// and one at a version's name is never pruned with what it holds.
TEST_P(ServerSideChanges, FoldersOfAnotherClientAreNoVersions) {
  write_old("doc.txt", "v1\n");
  write_old("notes.txt", "n1\n");
  configure(false, 1);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  store->replace_by_folder("doc.txt", "other.txt", "theirs\n");
  store->replace_by_folder("notes.txt.bak.1", "keep.txt", "kept\n");
  test_support::write_file(src() / "doc.txt", "v2, changed\n");

  std::string const named = CLASH + (src() / "doc.txt").string() + " <-> ";
  for (std::string const notes : {"n22\n", "n333\n", "n4444\n"}) {
    test_support::write_file(src() / "notes.txt", notes);
    Outcome const run = command("run");
    std::string const said = run.out + run.err;
    EXPECT_EQ(run.status, 1) << said << log();
    EXPECT_NE(said.find(named), std::string::npos) << said;
  }
  EXPECT_EQ(store->read("doc.txt/other.txt"), "theirs\n") << log();
  EXPECT_EQ(store->read("notes.txt.bak.1/keep.txt"), "kept\n") << log();
  EXPECT_EQ(store->read("notes.txt"), "n4444\n");
  EXPECT_EQ(store->read("notes.txt.bak.4"), "n333\n") << log();
}

// Files of the version form that the item did not make (another client's, the person's own) are
// never counted as versions nor pruned, nor is a version of the item's that another client has
// since replaced: only the versions the item made and that are still as it made them go.
TEST_P(ServerSideChanges, OnlyTheVersionsTheItemMadeArePruned) {
  write_old("doc.txt", "v0\n");
  configure(false, 2);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  store->overwrite("doc.txt.bak.1", "another client's first\n");
  store->overwrite("doc.txt.bak.7", "another client's seventh\n");
  auto const edit = [&](std::string const& text) {
    test_support::write_file(src() / "doc.txt", text);
    Outcome const run = command("run");
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  };
  for (std::string const text : {"v11\n", "v222\n", "v3333\n"}) edit(text);
  EXPECT_EQ(store->read("doc.txt.bak.1"), "another client's first\n") << log();
  EXPECT_EQ(store->read("doc.txt.bak.7"), "another client's seventh\n") << log();
  EXPECT_EQ(store->read("doc.txt.bak.8"), std::nullopt) << log();
  EXPECT_EQ(store->read("doc.txt.bak.9"), "v11\n");
  EXPECT_EQ(store->read("doc.txt.bak.10"), "v222\n");
  EXPECT_EQ(store->read("doc.txt"), "v3333\n");

  store->overwrite("doc.txt.bak.9", "replaced by another client\n");
  edit("v44444\n");
  EXPECT_EQ(store->read("doc.txt.bak.9"), "replaced by another client\n") << log();
  EXPECT_EQ(store->read("doc.txt.bak.10"), "v222\n");
  EXPECT_EQ(store->read("doc.txt.bak.11"), "v3333\n");
  EXPECT_EQ(store->read("doc.txt"), "v44444\n");
}

// A two-way item that keeps versions makes them on the side a copy replaces: each stays there,
// never copied to the other side as a file of the item.
TEST_P(ServerSideChanges, TwoWayVersionsStayOnTheirSide) {
  write_old("f0.txt", "first\n");
  configure(true, 3);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  store->overwrite("f0.txt", "edited on the server\n");
  for (int i = 0; i < 2; ++i) {
    Outcome const run = command("run");
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  }
  EXPECT_EQ(test_support::read_file(src() / "f0.txt"), "edited on the server\n");
  EXPECT_EQ(test_support::read_file(src() / "f0.txt.bak.1"), "first\n");
  EXPECT_EQ(store->read("f0.txt.bak.1"), std::nullopt) << log();

  test_support::write_file(src() / "f0.txt", "edited here, on the laptop\n");
  for (int i = 0; i < 2; ++i) {
    Outcome const run = command("run");
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  }
  EXPECT_EQ(store->read("f0.txt"), "edited here, on the laptop\n");
  EXPECT_EQ(store->read("f0.txt.bak.1"), "edited on the server\n") << log();
  EXPECT_EQ(local_files("f0.txt"),
            (std::map<std::string, std::string>{{"f0.txt", "edited here, on the laptop\n"},
                                                {"f0.txt.bak.1", "first\n"}}));
}

// A mirror's first pass onto a folder that already holds files: those the item never wrote go
// only on the person's word, however few; one it wrote and the source then lost goes as before.
TEST_P(ServerSideChanges, AMirrorDeletesWhatItNeverWroteOnlyOnThePersonsWord) {
  write_old("a.txt", "mine\n");
  write_old("b.txt", "mine too\n");
  store->overwrite("foreign.txt", "another client's\n");
  store->overwrite("tool/t.txt", "a tool's\n");
  write_config(config_with_accounts(
      {tree_item("it", src(), store->target(), false, R"(, "syncDeletions": "true")")},
      store->accounts()));

  for (char const* verb : {"preview", "run"}) {
    Outcome const refused = command(verb);
    EXPECT_EQ(refused.status, 1) << verb << refused.out << refused.err << log();
    EXPECT_NE((refused.out + refused.err).find("2 files of the target that this item never wrote"),
              std::string::npos)
        << verb << refused.out << refused.err;
  }
  EXPECT_EQ(store->read("foreign.txt"), "another client's\n");
  EXPECT_EQ(store->read("tool/t.txt"), "a tool's\n");
  EXPECT_EQ(store->read("a.txt"), "mine\n") << "copies go on";

  Outcome const confirmed = cli({"run", "it", "--confirm-deletions", "--yes"});
  EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err << log();
  EXPECT_EQ(store->read("foreign.txt"), std::nullopt);
  EXPECT_EQ(store->read("tool/t.txt"), std::nullopt);

  fs::remove(src() / "b.txt");
  Outcome const mirrored = command("run");
  EXPECT_EQ(mirrored.status, 0) << mirrored.out << mirrored.err << log();
  EXPECT_EQ(store->read("b.txt"), std::nullopt);
  EXPECT_EQ(store->read("a.txt"), "mine\n");
}

// An edit a second after the file the last pass copied, within the time tolerance: the side that
// changed is held to its own remembered time, so the edit is copied, one-way or two-way, and a
// two-way item makes no conflict copy of its own earlier text.
TEST_P(ServerSideChanges, AnEditWithinTheToleranceOfTheLastPassIsCopied) {
  for (bool const two_way : {false, true}) {
    std::string const name = two_way ? "two.txt" : "one.txt";
    SCOPED_TRACE(name);
    write_old(name, "AAAA version one\n");
    configure(two_way, 0);
    Outcome const first = command("run");
    ASSERT_EQ(first.status, 0) << first.out << first.err << log();
    ASSERT_EQ(store->read(name), "AAAA version one\n");

    fs::file_time_type const copied = fs::last_write_time(src() / name);
    test_support::write_file(src() / name, "BBBB version two\n");
    fs::last_write_time(src() / name, copied + 1s);
    Outcome const run = command("run");
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
    EXPECT_EQ(store->read(name), "BBBB version two\n") << run.out << log();
    std::string const stem = two_way ? "two" : "one";
    EXPECT_EQ(local_files(stem),
              (std::map<std::string, std::string>{{name, "BBBB version two\n"}}));
    Outcome const preview = command("preview");
    EXPECT_NE((preview.out + preview.err).find("Nothing to do"), std::string::npos) << preview.out;
  }
}

// Another client writes the name the service is uploading to: when the upload ends it does not
// take the name, so the other client's file stays; the pass says so, and the next one keeps both
// (a conflict copy two-way, the other's file left alone one-way).
class UploadRaces : public ServerSideChanges {};

TEST_P(UploadRaces, AFileAnotherClientWritesDuringAnUploadIsKept) {
  // Above one S3 part: a multipart upload, committed by its completion.
  std::string const big(20 << 20, 'L');
  std::string const theirs = "another client's file\n";
  for (bool const two_way : {false, true}) {
    std::string const name = two_way ? "two.bin" : "one.bin";
    SCOPED_TRACE(name);
    write_old(name, big);
    // About 10 s at the limit: time for the other client to write meanwhile, however busy the
    // machine.
    write_config(config_with_accounts({tree_item("it", src(), store->target(), two_way)},
                                      store->accounts(), R"(, "TransferLimitKB": "2048")"));
    Outcome run;
    std::thread pass([&] { run = command("run"); });
    bool const uploading = eventually([&] { return store->upload_under_way(name); }, 60s);
    if (uploading) store->overwrite(name, theirs);
    pass.join();
    ASSERT_TRUE(uploading) << run.out << run.err << log();
    EXPECT_TRUE(store->read(name) == theirs) << run.out << log();
    EXPECT_TRUE(test_support::read_file(src() / name) == big);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("Synchronised"), std::string::npos) << run.out;

    Outcome const next = command("run");
    // Contents by their sizes: neither is lost.
    std::multiset<std::size_t> here;
    for (auto const& [file, content] : local_files(two_way ? "two" : "one"))
      here.insert(content == big ? big.size() : content == theirs ? theirs.size() : 0);
    if (two_way)
      EXPECT_EQ(here, (std::multiset<std::size_t>{theirs.size(), big.size()})) << next.out << log();
    else
      EXPECT_TRUE(store->read(name) == theirs) << next.out << log();
  }
}

// An older copy of a two-way side put back (a clone of the stick, a restored backup): the file it
// brings is older than the pass left there, so it does not overwrite the newer file of the other
// side; both are kept.
class OlderCopies : public ServerSideChanges {};

TEST_P(OlderCopies, AnOlderCopyPutBackNeverOverwritesTheNewerSide) {
  fs::path const stick = files / "stick";
  write_old("d1.txt", "first text\n");
  write_config(config_json({tree_item("it", src(), stick, true)}));
  ASSERT_EQ(command("run").status, 0);
  fs::file_time_type const old_time = fs::last_write_time(stick / "d1.txt");
  test_support::write_file(src() / "d1.txt", "newer text on the laptop\n");
  ASSERT_EQ(command("run").status, 0);
  ASSERT_EQ(test_support::read_file(stick / "d1.txt"), "newer text on the laptop\n");

  // The clone holds the file as the first pass left it.
  test_support::write_file(stick / "d1.txt", "first text\n");
  fs::last_write_time(stick / "d1.txt", old_time);
  Outcome const run = command("run");
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  std::set<std::string> contents;
  for (auto const& [name, content] : local_files("d1")) contents.insert(content);
  EXPECT_EQ(contents, (std::set<std::string>{"first text\n", "newer text on the laptop\n"}))
      << run.out << log();
}

// A store that keeps no permission bits: a file it brings gets those a local copy would have, the
// new one 0666 less the umask, a replaced one its own.
class StoresWithoutModes : public ServerSideChanges {};

TEST_P(StoresWithoutModes, DownloadsGetTheBitsOfALocalFile) {
  ::umask(022);
  write_old("kept.txt", "first\n");
  configure(true, 0);
  Outcome const first = command("run");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  fs::permissions(src() / "kept.txt", fs::perms(0640));

  store->overwrite("kept.txt", "edited on the server\n");
  store->overwrite("new.txt", "made on the server\n");
  Outcome const run = command("run");
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(src() / "kept.txt"), "edited on the server\n");
  EXPECT_EQ(test_support::read_file(src() / "new.txt"), "made on the server\n");
  EXPECT_EQ(mode_of(src() / "kept.txt"), 0640u);
  EXPECT_EQ(mode_of(src() / "new.txt"), 0644u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoWayEdits, ::testing::Values(LOCAL, SFTP, WEBDAV, S3), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, OlderCopies, ::testing::Values(LOCAL), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, UploadRaces, ::testing::Values(SFTP, S3), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, StoresWithoutModes, ::testing::Values(WEBDAV, S3), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, ServerSideChanges, ::testing::Values(LOCAL, SFTP, WEBDAV, S3),
                         kind_name);

}  // namespace
