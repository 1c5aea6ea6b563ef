// An item whose entry the service cannot use, beside one it can: the service runs the good one,
// never touches the refused one's files, and the front end lists the refusal with its reason.
#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

struct RefusedCase {
  char const* name;
  char const* key;    // the member of "syncflags" set to `value`, or "target" for a remote target
  char const* value;  // its JSON text
  std::vector<char const*> reason;  // what the reason names
};

void PrintTo(RefusedCase const& c, std::ostream* out) { *out << c.name; }

class RefusedItems : public FrontEnd, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  fs::path bad_source() const { return files / "bad_src"; }
  fs::path bad_target() const { return files / "bad_dst"; }
  fs::path good_target() const { return files / "good_dst"; }

  // A two-way item that moves sources and keeps versions, its one member replaced.
  std::string bad_item(RefusedCase const& c) const {
    std::vector<std::pair<std::string, std::string>> flags{
        {"delAftercopy", "\"false\""},        {"twoWaySync", "\"true\""},
        {"copyWhenTargetNewer", "\"false\""}, {"fatherSonPrinciple", "\"true\""},
        {"syncDeletions", "\"true\""},        {"enabled", "\"true\""}};
    std::string target = "\"" + json_text(bad_target().string()) + "\"";
    if (std::string(c.key) == "target") {
      target = std::string(c.value) + R"(, "targetType": "ssh")";
    } else {
      bool replaced = false;
      for (auto& [key, value] : flags)
        if (key == c.key) value = c.value, replaced = true;
      if (!replaced) flags.emplace_back(c.key, c.value);
    }
    std::string members;
    for (auto const& [key, value] : flags)
      members += (members.empty() ? "" : ", ") + ("\"" + key + "\": " + value);
    return R"({"name": "bad", "type": "Verzeichnisbaum", "source": ")" +
           json_text(bad_source().string()) + R"(", "target": )" + target +
           R"(, "wildcard": "", "SyncCycle": "1", "syncflags": {)" + members + "}}";
  }

  bool mentions_reason(std::string const& text) const {
    for (char const* part : GetParam().reason)
      if (text.find(part) == std::string::npos) return false;
    return true;
  }
};

TEST_P(RefusedItems, AreListedWithTheirReasonAndNeverRun) {
  RefusedCase const& c = GetParam();
  test_support::write_file(bad_source() / "a.txt", "alpha");
  test_support::write_file(bad_target() / "onlyB-new.txt", "made on side B");
  test_support::write_file(files / "good_src/g.txt", "good");
  std::string config = config_with_bin({tree_item("good", files / "good_src", good_target())});
  std::string const list = "\"Syncitems\": {";
  config.insert(config.find(list) + list.size(), "\n    \"Syncitem\": " + bad_item(c) + ",");
  write_config(config);
  auto const bad_sides = std::pair{tree_of(bad_source()), tree_of(bad_target())};
  start();
  ASSERT_TRUE(eventually([&] {
    // The good item's status file is written after its copy: `status` below reads it.
    if (!fs::exists(status_file("good")) || !fs::exists(status_file("bad"))) return false;
    auto good = status_of("good");
    return test_support::read_file(good_target() / "g.txt") == "good" && good["reachable"] == "1" &&
           good["errors"] == "0";
  })) << log();

  auto status = status_of("bad");
  EXPECT_EQ(status["refused"], "1");
  EXPECT_EQ(status["errors"], "1");
  EXPECT_TRUE(mentions_reason(status["first_error"])) << status["first_error"];

  Outcome const all = cli({"status"});
  EXPECT_EQ(all.status, 1) << all.out << all.err;
  EXPECT_NE(all.out.find("bad: Not run: "), std::string::npos) << all.out;
  EXPECT_TRUE(mentions_reason(all.out)) << all.out;
  EXPECT_NE(all.out.find("good: Synchronised"), std::string::npos) << all.out;
  Outcome const json = cli({"status", "bad", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find(R"("name": "bad", "state": "refused")"), std::string::npos) << json.out;
  Outcome const good = cli({"status", "good"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;

  for (char const* command : {"preview", "run"}) {
    Outcome const refused = cli({command, "bad"});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_NE(refused.err.find("Sync item bad does not run: "), std::string::npos)
        << command << ": " << refused.err;
    EXPECT_TRUE(mentions_reason(refused.err)) << refused.err;
  }

  // Passes of the good item went on meanwhile: the refusal was logged once, for the one reading.
  std::this_thread::sleep_for(1500ms);
  std::size_t refusals = 0;
  for (std::string const& line : lines_at("Error"))
    if (line.find("Sync item bad: ") != std::string::npos && mentions_reason(line)) ++refusals;
  EXPECT_EQ(refusals, 1u) << log();
  EXPECT_EQ((std::pair{tree_of(bad_source()), tree_of(bad_target())}), bad_sides);
  EXPECT_TRUE(tree_of(bin()).empty()) << "nothing went to the bin";
  EXPECT_EQ(terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedItems,
    ::testing::Values(
        RefusedCase{"FlagYes", "twoWaySync", "\"yes\"", {"\"twoWaySync\"", "\"yes\""}},
        RefusedCase{"FlagCapitalised",
                    "fatherSonPrinciple",
                    "\"True\"",
                    {"\"fatherSonPrinciple\"", "\"True\""}},
        // Read as an unknown key it would leave the item a one-way mirror.
        RefusedCase{
            "FlagInAnotherCase", "TwoWaySync", "\"true\"", {"\"TwoWaySync\"", "\"twoWaySync\""}},
        RefusedCase{"FlagNumber", "twoWaySync", "1", {"\"twoWaySync\"", "\"1\""}},
        RefusedCase{"FlagEmpty", "delAftercopy", "\"\"", {"\"delAftercopy\"", "\"\""}},
        RefusedCase{"NumberInWords", "maxGenerations", "\"three\"", {"maxGenerations", "three"}},
        RefusedCase{"NegativeNumber", "scheduleFrom", "\"-1\"", {"scheduleFrom", "-1"}},
        RefusedCase{"NumberWithExponent",
                    "maxGenerations",
                    "\"1e3\"",
                    {"\"maxGenerations\" is \"1e3\"", "from 0 to 65535"}},
        RefusedCase{"MinuteBeyondTheDay",
                    "scheduleFrom",
                    "\"2000\"",
                    {"\"scheduleFrom\" is \"2000\"", "from 0 to 1439"}},
        RefusedCase{"SizeWithFraction", "maxFileMB", "\"2.5\"", {"\"maxFileMB\" is \"2.5\""}},
        RefusedCase{
            "MissingAccount", "target", "\"gdrive:/Backup\"", {"\"target\"", "\"gdrive\""}}),
    [](auto const& info) { return std::string(info.param.name); });

// "3" changed by hand to "1e3" (meaning a thousand) must not be read as 1: the next pass would
// prune the versions kept so far for good.
TEST_F(FrontEnd, AVersionLimitThatIsNoNumberPrunesNothing) {
  fs::path const source = files / "docs";
  fs::path const target = files / "docs_copy";
  test_support::write_file(source / "f.txt", "v3");
  std::map<std::string, std::string> const versions{
      {"f.txt", "v3"}, {"f.txt.bak.1", "v2"}, {"f.txt.bak.2", "v1"}};
  for (auto const& [name, content] : versions) test_support::write_file(target / name, content);
  auto const config_keeping = [&](std::string const& limit) {
    std::string config = config_with_bin(
        {tree_item("docs", source, target, false, R"(, "maxGenerations": ")" + limit + "\"")});
    std::string const kept = R"("fatherSonPrinciple": "true")";
    config.replace(config.find(R"("fatherSonPrinciple": "false")"), kept.size() + 1, kept);
    return config;
  };
  write_config(config_keeping("3"));
  start();
  ASSERT_TRUE(eventually([&] { return status_of("docs")["errors"] == "0"; })) << log();
  ASSERT_EQ(tree_of(target), versions);

  test_support::write_file(source / "f.txt", "v4");
  write_config(config_keeping("1e3"));
  EXPECT_TRUE(eventually([&] { return status_of("docs")["refused"] == "1"; })) << log();
  Outcome const status = cli({"status", "docs"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_NE(status.out.find("\"maxGenerations\" is \"1e3\""), std::string::npos) << status.out;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tree_of(target), versions);
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
