// The registries of items, accounts and devices, and the location of the configuration file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "config_fixture.h"
#include "core/config/ItemFiles.h"
#include "core/config/RemotePaths.h"
#include "core/config/StateLocation.h"
#include "core/config/StatusFile.h"

namespace {

using namespace KVO_Core;
using config_test::ConfigFixture;
using config_test::wide;
using test_support::read_file;
using test_support::write_file;

// Sets only the name and host; every other field keeps what SshAccount's default constructor gives
// it, which the port checks below rely on.
SshAccount account_named(std::string const& name, std::string const& host) {
  SshAccount account;
  account.set_name(name);
  account.set_host(host);
  return account;
}

// The two middle fields are fixed, and no test here reads them; only the id and host key vary.
Device device_with(std::string const& id, std::string const& host_key) {
  return Device{id, "phone", "ab12", host_key};
}

// Serves both as a device id and as an account name, so one name can be reached through a device,
// a device account and a configured account.
constexpr char const* PHONE_ID = "0123456789abcdef0123456789abcdef";

using Registry = ConfigFixture;

// Traces the order in which find_ssh_account_by_name answers for one name. A registered device
// alone yields an account built from it: the name is the device id, the host key is copied, the
// port is 22 and the host is empty. An account set with set_device_account then wins over the
// device. A configured account added with add wins over both.
TEST_F(Registry, AccountLookupPrecedence) {
  config().add(device_with(PHONE_ID, "ssh-ed25519 AAAA"), true);
  auto from_device = config().find_ssh_account_by_name(PHONE_ID);
  ASSERT_TRUE(from_device);
  EXPECT_EQ(from_device->name(), PHONE_ID);
  EXPECT_EQ(from_device->hostKey, "ssh-ed25519 AAAA");
  EXPECT_EQ(from_device->port, 22);
  EXPECT_TRUE(from_device->host().empty());

  // A second set_device_account for the same name replaces the first, so the lookup returns
  // "served", not "served-first".
  config().set_device_account(account_named(PHONE_ID, "served-first"));
  config().set_device_account(account_named(PHONE_ID, "served"));
  EXPECT_EQ(config().find_ssh_account_by_name(PHONE_ID)->host(), "served");

  config().add(account_named(PHONE_ID, "configured"), true);
  EXPECT_EQ(config().find_ssh_account_by_name(PHONE_ID)->host(), "configured");

  // Clearing a name that has no device account does nothing, and after both clears no lookup
  // answers for "nobody".
  config().clear_device_account("nobody");
  config().clear_device_account(PHONE_ID);
  EXPECT_FALSE(config().device_account("nobody"));
  EXPECT_FALSE(config().find_ssh_account_by_name("nobody"));
  // Devices, device accounts and add(..., true) leave modified() false; add(..., false) sets it,
  // as ItemsLookupsAndReferences shows.
  EXPECT_FALSE(config().modified());
}

// Each case gives a path, the account name get_account_from_path should find, and the remote part
// get_remote_path returns. "nas:/data" splits at the colon into the known account and "/data".
// ":nas" has an empty account part, so only the remote part "nas" remains. A path without a colon
// is all remote path. "other:/x" names an unknown account, so no account is found, but "/x" still
// comes back. "nas:" finds the account with an empty remote path.
TEST_F(Registry, RemotePathsAndGetAccount) {
  config().add(account_named("nas", "h"), true);
  struct Case {
    std::wstring path;
    std::string account;  // empty: none
    std::string remote;
  };
  for (auto const& c : std::vector<Case>{{L"nas:/data", "nas", "/data"},
                                         {L":nas", "", "nas"},
                                         {L"/local/path", "", "/local/path"},
                                         {L"other:/x", "", "/x"},
                                         {L"nas:", "nas", ""}}) {
    std::string label = Utilities::util::wstring_to_string(c.path);
    auto found = get_account_from_path(c.path);
    EXPECT_EQ(found ? found->name() : "", c.account) << label;
    // get_account always returns an object: with no match it has an empty name and still port 22.
    EXPECT_EQ(get_account(c.path).name(), c.account) << label;
    EXPECT_EQ(get_account(c.path).port, 22) << label;
    EXPECT_EQ(get_remote_path(c.path), c.remote) << label;
  }
}

// Every index accessor is given one past the end (1 with one entry, 5 for remove). Each returns
// false or empty, leaves both registries and modified() unchanged, and logs config_index_invalid.
// A valid index then updates the account and sets modified().
TEST_F(Registry, BadIndexChangesNothing) {
  config().add(account_named("a", "h"), true);
  config().add(SyncItem(L"one", SyncItemType::Tree, L"/s", L"/t", L""), true);
  EXPECT_FALSE(config().ssh_account_at(1));
  EXPECT_FALSE(config().remove_ssh_account(1));
  EXPECT_FALSE(config().update_ssh_account(1, account_named("b", "h")));
  EXPECT_FALSE(config().item(1));
  EXPECT_FALSE(config().set(1, SyncItem(L"x", SyncItemType::Tree, L"/s", L"/t", L"")));
  EXPECT_FALSE(config().remove(5));
  EXPECT_FALSE(config().modified());
  EXPECT_EQ(config().ssh_accounts_snapshot().size(), 1u);
  EXPECT_EQ(config().syncitems().size(), 1u);
  EXPECT_TRUE(log.has("config_index_invalid"));

  EXPECT_TRUE(config().update_ssh_account(0, account_named("b", "h")));
  EXPECT_TRUE(config().modified());
  EXPECT_EQ(config().ssh_account_at(0)->name(), "b");
}

// Two accounts share the name "b". update_ssh_account_by_name applies the callback to the first
// one only, so the third keeps "h3". It returns false when no account matches or the callback
// returns false, and then modified() stays false.
TEST_F(Registry, UpdateAccountByName) {
  config().add(account_named("a", "h1"), true);
  config().add(account_named("b", "h2"), true);
  config().add(account_named("b", "h3"), true);
  auto set_host = [](std::string host) {
    return [host](SshAccount& account) {
      account.set_host(host);
      return true;
    };
  };
  EXPECT_FALSE(config().update_ssh_account_by_name("none", set_host("x")));
  EXPECT_FALSE(config().update_ssh_account_by_name("b", [](SshAccount&) { return false; }));
  EXPECT_FALSE(config().modified());

  EXPECT_TRUE(config().update_ssh_account_by_name("b", set_host("new")));
  EXPECT_TRUE(config().modified());
  auto accounts = config().ssh_accounts_snapshot();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].host(), "h1");
  EXPECT_EQ(accounts[1].host(), "new");
  EXPECT_EQ(accounts[2].host(), "h3");
}

// update_device matches by id; an unknown id, like an unknown name in remove_device, returns false
// without setting modified().
TEST_F(Registry, Devices) {
  config().add(device_with(PHONE_ID, ""), true);
  EXPECT_FALSE(config().update_device(device_with("ffffffffffffffffffffffffffffffff", "")));
  EXPECT_FALSE(config().remove_device("nobody"));
  EXPECT_FALSE(config().modified());
  EXPECT_TRUE(config().update_device(device_with(PHONE_ID, "key")));
  EXPECT_EQ(config().find_device(PHONE_ID)->sshHostKey, "key");
  EXPECT_TRUE(config().remove_device(PHONE_ID));
  EXPECT_TRUE(config().devices_snapshot().empty());
}

// With true, find matches the source side only, so the target "/t" is found only with false. An
// item added with no sides is found by the empty path.
TEST_F(Registry, ItemsLookupsAndReferences) {
  config().add(account_named("nas", "h"), true);
  config().add(SyncItem(L"one", SyncItemType::Tree, L"nas:/s", L"/t", L""), false);
  EXPECT_TRUE(config().modified());
  SyncItem sideless;
  sideless.name = L"two";
  config().add(sideless, true);
  EXPECT_EQ(config().find(L"nas:/s", true)->name, L"one");
  EXPECT_EQ(config().find(L"", true)->name, L"two");
  EXPECT_FALSE(config().find(L"/t", true));
  EXPECT_EQ(config().find(L"/t", false)->name, L"one");

  // Renaming the account through update_ssh_account_references rewrites the account part of the
  // item's source, "nas:/s" becoming "nas2:/s". A name no item uses returns false.
  EXPECT_TRUE(config().ssh_account_referenced_by_any_item("nas"));
  EXPECT_FALSE(config().update_ssh_account_references("other", account_named("x", "h")));
  EXPECT_TRUE(config().update_ssh_account_references("nas", account_named("nas2", "h2")));
  EXPECT_EQ(config().find_by_name(L"one")->source()->path(), L"nas2:/s");

  // record_last_run stores the run's result on the named item. refresh_last_sync moves last_sync
  // past the minimum time point. update_by_name refuses an unknown name.
  config().record_last_run(L"one", LastRun{true, 1, L"e", std::nullopt});
  config().refresh_last_sync(L"one");
  auto one = config().find_by_name(L"one");
  EXPECT_EQ(one->last_run->first_error, L"e");
  EXPECT_NE(one->last_sync, std::chrono::steady_clock::time_point::min());
  EXPECT_FALSE(config().update_by_name(L"none", *one));
  EXPECT_FALSE(Config::sync_possible());  // never read
}

// The colon in the name is written as %3A and the space is kept, giving one stem for three files
// in the data folder's "state" folder. The state file ends in .tsv, the status file in .status,
// and the settled-pairs file, derived from the state path, in .settled. erase_by_name removes all
// three and the item, while an unknown name returns false and touches no file.
TEST_F(Registry, EraseRemovesStateSettledPairsAndStatusFiles) {
  SyncItem item(L"photos: 2024", SyncItemType::Tree, L"/s", L"/t", L"");
  config().add(item, true);
  auto state = sync_state_file_path(sync_state_dir(), item.name);
  auto status = item_status::file_path(item.name);
  EXPECT_EQ(state.filename(), "photos%3A 2024.tsv");
  EXPECT_EQ(status.filename(), "photos%3A 2024.status");
  EXPECT_EQ(state.parent_path(), data_folder() / "state");
  auto settled = settled_pairs_file_path(state);
  EXPECT_EQ(settled.filename(), "photos%3A 2024.settled");
  write_file(state, "x");
  write_file(status, "x");
  write_file(settled, "x");
  EXPECT_FALSE(config().erase_by_name(L"nobody"));
  EXPECT_TRUE(std::filesystem::exists(state));
  EXPECT_TRUE(config().erase_by_name(L"photos: 2024"));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_FALSE(std::filesystem::exists(status));
  EXPECT_FALSE(std::filesystem::exists(settled));
  EXPECT_TRUE(config().syncitems().empty());
  // Nothing there to remove is no error.
  config().add(item, true);
  // The item's files were already erased, so remove succeeds with nothing to delete.
  EXPECT_TRUE(config().remove(0));
}

// Names that earlier versions gave one file name each have files of their own; removing one
// leaves the others' files.
TEST_F(Registry, NamesThatLookAlikeHaveFilesOfTheirOwn) {
  // Each name comes with the stem item_file_stem must give. '%' itself becomes %25, so "a%2Fb"
  // cannot meet "a/b". Slashes, colons, backslashes and control characters become %XX. Trailing
  // dots and spaces, and a name made only of dots, are escaped, while a leading dot is kept. The
  // empty name becomes "%", and non-ASCII letters are kept.
  struct Case {
    wchar_t const* name;
    char const* stem;
  };
  std::vector<Case> const cases{
      {L"a_b", "a_b"},
      {L"a/b", "a%2Fb"},
      {L"a:b", "a%3Ab"},
      {L"a%2Fb", "a%252Fb"},
      {L"x", "x"},
      {L"x.", "x%2E"},
      {L"x ", "x%20"},
      {L"x. .", "x%2E%20%2E"},
      {L"..", "%2E%2E"},
      {L".hidden", ".hidden"},
      {L"", "%"},
      {L"tab\there", "tab%09here"},
      {L"a\nb", "a%0Ab"},
      {L"a\001b", "a%01b"},
      {L"\u00e4/b", "\u00e4%2Fb"},
      {L"a\\b", "a%5Cb"},
      {L"state", "state"},
      {L"\x7f", "\x7f"},
  };
  // Sets of paths: two names sharing one file would leave a set smaller than the number of cases.
  std::set<std::filesystem::path> state_files;
  std::set<std::filesystem::path> status_files;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(Utilities::util::wstring_to_string(item_file_stem(c.name)), c.stem);
    state_files.insert(sync_state_file_path(sync_state_dir(), c.name));
    status_files.insert(item_status::file_path(c.name));
    config().add(SyncItem(c.name, SyncItemType::Tree, L"/s", L"/t", L""), true);
    // Each file holds its own stem, so every name has a distinct file on disk.
    write_file(sync_state_file_path(sync_state_dir(), c.name), c.stem);
  }
  EXPECT_EQ(state_files.size(), cases.size());
  EXPECT_EQ(status_files.size(), cases.size());
  // After erasing two names, exactly their two state files are gone and every lookalike's file
  // stays.
  EXPECT_TRUE(config().erase_by_name(L"a/b"));
  EXPECT_TRUE(config().erase_by_name(L"x."));
  for (Case const& c : cases) {
    bool const erased = std::wstring(c.name) == L"a/b" || std::wstring(c.name) == L"x.";
    EXPECT_EQ(std::filesystem::exists(sync_state_file_path(sync_state_dir(), c.name)), !erased)
        << c.stem;
  }
}

// The limit counts the bytes of the escaped UTF-8 stem, not characters. A '/' is written "%2F",
// three bytes, so L/3+1 slashes give at least L+1 bytes for a limit L. An 'ä' is two UTF-8 bytes,
// so L/2+1 of them pass the limit as well. A truthy result means refused.
TEST_F(Registry, ANameIsRefusedWhenItsFilesWouldNotFitAFileName) {
  EXPECT_FALSE(item_name_refusal(std::wstring(MAX_ITEM_FILE_STEM_BYTES, L'n')));
  EXPECT_TRUE(item_name_refusal(std::wstring(MAX_ITEM_FILE_STEM_BYTES + 1, L'n')));
  // Each character counts as it is written in the file name.
  EXPECT_TRUE(item_name_refusal(std::wstring(MAX_ITEM_FILE_STEM_BYTES / 3 + 1, L'/')));
  EXPECT_TRUE(item_name_refusal(std::wstring(MAX_ITEM_FILE_STEM_BYTES / 2 + 1, L'\u00e4')));
}

// getline skips lines starting with "//" and empty lines, and gives an empty string once the input
// is used up.
TEST(ConfigGetline, SkipsCommentsAndEmptyLines) {
  test_support::TempDir dir;
  write_file(dir / "lines", "// comment\n\nx\n");
  std::wifstream in(dir / "lines");
  EXPECT_EQ(getline(in), L"x");
  EXPECT_EQ(getline(in), L"");
}

using Location = ConfigFixture;

TEST_F(Location, PathBelowHome) {
  // The fixture places the configuration file below its own home folder; data_dir() agrees with
  // the fixture's data folder.
  EXPECT_EQ(Config::get_root_pathname(), wide(config_file()));
  EXPECT_EQ(data_dir(), data_folder());
}

// With HOME unset or set to an empty string, only the bare file name is returned, so it resolves
// against the current folder.
TEST_F(Location, WithoutHomeTheCurrentFolder) {
  {
    test_support::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(Config::get_root_pathname(), L"pellimoravin.json");
  }
  test_support::ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(Config::get_root_pathname(), L"pellimoravin.json");
}

// Each case removes home()/Library and the old file, so it starts from its own files.
// get_root_pathname moves the old file only when nothing is at the new place. With both present,
// the new content wins and the old file stays. The move is logged as config_migrated_from.
TEST_F(Location, OneTimeMoveOfTheOlderFile) {
  auto old_file = home() / "pellimoravin.json";
  struct Case {
    char const* name;
    bool old_exists;
    bool new_exists;
    std::string expect_new;  // content at the new place afterwards, "" for none
    bool old_stays;
  };
  for (auto const& c : std::vector<Case>{{"only old", true, false, "old", false},
                                         {"both", true, true, "new", true},
                                         {"only new", false, true, "new", false}}) {
    std::filesystem::remove_all(home() / "Library");
    std::filesystem::remove(old_file);
    if (c.old_exists) write_file(old_file, "old");
    if (c.new_exists) write_file(config_file(), "new");
    Config::get_root_pathname();
    EXPECT_EQ(read_file(config_file()), c.expect_new) << c.name;
    EXPECT_EQ(std::filesystem::exists(old_file), c.old_stays) << c.name;
  }
  EXPECT_TRUE(log.has("config_migrated_from"));
}

// A symlink at the new place counts as present even though its target does not exist: it is
// neither replaced nor followed, and the old file stays.
TEST_F(Location, MoveNeverReplacesALinkAtTheNewPlace) {
  write_file(home() / "pellimoravin.json", "old");
  std::filesystem::create_directories(data_folder());
  std::filesystem::create_symlink(home() / "elsewhere.json", config_file());
  Config::get_root_pathname();
  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
  EXPECT_EQ(read_file(home() / "pellimoravin.json"), "old");
}

}  // namespace
