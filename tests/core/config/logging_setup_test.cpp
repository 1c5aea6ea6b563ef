/*
 * Tests read_logging_section and write_logging_section, which carry the "Logging" section of a
 * configuration tree into and out of the one shared Logging instance, with the mail password
 * stored encrypted under a key file. Inputs are built with file_with, which always supplies the
 * four required keys, and results are checked on the logger's state or on the members written
 * back. A LogCapture records which message keys were logged. A TempDir holds the key file, so when
 * a test finds that file absent afterwards, no key was made.
 */
#include "core/config/LoggingSetup.h"

#include <gtest/gtest.h>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "core/config/PasswordCrypto.h"
#include "settings_log_capture.h"
#include "support/temp_dir.h"

namespace {

using boost::property_tree::wptree;
using config_b_test::LogCapture;
using Utilities::LogLevel;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// All tests share this single instance, so a value a test does not set may carry over from an
// earlier test; several tests therefore set values first.
Utilities::Logging& logger() { return Utilities::Logging::instance(); }

// A malformed literal makes read_json throw json_parser_error, which fails the test instead of
// yielding a partial tree.
wptree parse(std::wstring const& json) {
  std::wistringstream in(json);
  wptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// The text is placed between quotes without escaping, so it must hold no quote or backslash.
std::wstring quoted(std::wstring const& text) { return L"\"" + text + L"\""; }

// A file with a "Logging" section: the four required keys (the log file being the capture's)
// followed by `extra` members.
wptree file_with(LogCapture const& log, std::wstring const& extra,
                 std::wstring const& retention = L"\"14\"") {
  // `retention` is spliced in as raw JSON, not as a string, so a case can pass an object or an
  // empty string; `extra` gets its leading comma only when non-empty, e.g. L"" ends the section
  // right after "EditorPathName": "/usr/bin/vi".
  return parse(
      L"{\"Settings\": \"\", \"Logging\": {\"LogLevel\": \"Warning\", \"LogFilePathName\": " +
      quoted(log.file_path()) + L", \"RetentionDays\": " + retention +
      L", \"EditorPathName\": \"/usr/bin/vi\"" + (extra.empty() ? L"" : L", " + extra) + L"}}");
}

// The key must be present in "Logging": find() is not checked against end().
std::wstring member(wptree const& root, std::wstring const& key) {
  return root.get_child(L"Logging").find(key)->second.data();
}

// Members are built in declaration order, and key_file's initialiser uses dir, so dir must stay
// declared before it.
class LoggingSetup : public ::testing::Test {
 protected:
  LogCapture log;
  test_support::TempDir dir;
  std::filesystem::path key_file = dir / "secret.key";
};

// With no "Logging" key the call still returns true and changes nothing it would otherwise set; no
// key file is created because nothing is encrypted.
TEST_F(LoggingSetup, NoSectionLeavesTheLoggerAsItWas) {
  logger().set_retention_days(3);
  logger().set_editor_path_name(L"/bin/ed");
  logger().email().notify_active(true);
  EXPECT_TRUE(KVO_Core::read_logging_section(parse(L"{\"Settings\": \"\"}"), key_file));
  EXPECT_EQ(logger().get_log_level(), LogLevel::Debug);
  EXPECT_EQ(logger().retention_days(), 3);
  EXPECT_EQ(logger().get_editor_path_name(), L"/bin/ed");
  EXPECT_TRUE(logger().email().notify_active());
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

// A plain-text password in the file is taken as the password itself, with nothing in
// stored_password.
TEST_F(LoggingSetup, FullSectionIsAppliedAndWrittenBackWithTheMailPasswordEncrypted) {
  auto root = file_with(log,
                        L"\"NotifyEmailActive\": \"true\", \"NotifyEmail\": \"me@example.org\", "
                        L"\"SmtpServer\": \"mail.example.org\", \"SmtpPort\": \"465\", "
                        L"\"SmtpUser\": \"m\u00e4\", \"SmtpPassword\": \"p\u00e4ss\", "
                        L"\"SmtpFrom\": \"svc@example.org\"");
  ASSERT_TRUE(KVO_Core::read_logging_section(root, key_file));
  EXPECT_EQ(logger().get_log_level(), LogLevel::Warning);
  EXPECT_EQ(logger().get_log_file_path_name(), log.file_path());
  EXPECT_EQ(logger().retention_days(), 14);
  EXPECT_EQ(logger().get_editor_path_name(), L"/usr/bin/vi");
  EXPECT_TRUE(logger().email().notify_active());
  EXPECT_EQ(logger().email().notify_address(), L"me@example.org");
  auto account = logger().email().smtp_account();
  EXPECT_EQ(account.server, L"mail.example.org");
  EXPECT_EQ(account.port, 465);
  EXPECT_EQ(account.user, L"m\u00e4");
  EXPECT_EQ(account.password, L"p\u00e4ss");
  EXPECT_EQ(account.stored_password, L"");
  EXPECT_EQ(account.from, L"svc@example.org");

  // Writing into an empty tree shows the fixed key order: SmtpPassword comes last, after SmtpFrom,
  // even though the input had it before SmtpFrom.
  wptree out;
  KVO_Core::write_logging_section(out, key_file);
  std::vector<std::wstring> keys;
  for (auto const& [key, value] : out.get_child(L"Logging")) keys.push_back(key);
  std::vector<std::wstring> const order = {
      L"LogLevel",          L"LogFilePathName", L"RetentionDays", L"EditorPathName",
      L"NotifyEmailActive", L"NotifyEmail",     L"SmtpServer",    L"SmtpPort",
      L"SmtpUser",          L"SmtpFrom",        L"SmtpPassword"};
  EXPECT_EQ(keys, order);
  EXPECT_EQ(member(out, L"LogLevel"), L"Warning");
  EXPECT_EQ(member(out, L"RetentionDays"), L"14");
  EXPECT_EQ(member(out, L"NotifyEmailActive"), L"true");
  EXPECT_EQ(member(out, L"SmtpPort"), L"465");
  // The written password must carry the encrypted form and decrypt under the same key to the UTF-8
  // bytes of the original.
  auto stored = wstring_to_string(member(out, L"SmtpPassword"));
  ASSERT_TRUE(KVO_Core::passwordcrypto::is_encrypted(stored)) << stored;
  EXPECT_EQ(KVO_Core::passwordcrypto::decrypt(stored, key_file),
            std::optional<std::string>("p\xc3\xa4ss"));

  // Read again: the same password; a second write differs only in its ciphertext.
  ASSERT_TRUE(KVO_Core::read_logging_section(out, key_file));
  EXPECT_EQ(logger().email().smtp_account().password, L"p\u00e4ss");
  wptree again;
  KVO_Core::write_logging_section(again, key_file);
  EXPECT_NE(member(again, L"SmtpPassword"), member(out, L"SmtpPassword"));
  again.get_child(L"Logging").find(L"SmtpPassword")->second.data() = member(out, L"SmtpPassword");
  EXPECT_EQ(again, out);
}

// Boolean and numeric texts are read literally: only the exact text accepted as true turns
// notification on, an empty section extra gives port 587 with no server or password, and port 0 is
// taken as given.
TEST_F(LoggingSetup, ValuesAsTheyAreRead) {
  struct Case {
    std::wstring members;
    std::function<bool()> holds;
  };
  std::vector<Case> const cases = {
      {L"\"NotifyEmailActive\": \"True\"", [] { return !logger().email().notify_active(); }},
      {L"\"NotifyEmailActive\": \"yes\"", [] { return !logger().email().notify_active(); }},
      {L"",
       [] {
         auto a = logger().email().smtp_account();
         return a.port == 587 && a.server.empty() && a.password.empty() &&
                !logger().email().notify_active();
       }},
      {L"\"SmtpPort\": \"0\"", [] { return logger().email().smtp_account().port == 0; }},
      {L"\"SmtpPassword\": \"\"",
       [] {
         auto a = logger().email().smtp_account();
         return a.password.empty() && a.stored_password.empty();
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(wstring_to_string(c.members));
    // Notification is switched on before each read, so a false result must come from the read
    // itself.
    logger().email().notify_active(true);
    EXPECT_TRUE(KVO_Core::read_logging_section(file_with(log, c.members), key_file));
    EXPECT_TRUE(c.holds());
  }

  // read_logging_section returns false for a text that names no level. Names match
  // case-sensitively, so "warning" counts as unnamed.
  struct Level {
    std::wstring name;
    LogLevel level;
    bool named;
    // A text that names no level leaves the default, Info, in force: any other choice would
    // silently keep lines from the log or fill it.
  } const levels[] = {
      {L"Debug", LogLevel::Debug, true},     {L"Info", LogLevel::Info, true},
      {L"Warning", LogLevel::Warning, true}, {L"FatalError", LogLevel::FatalError, true},
      {L"None", LogLevel::None, true},       {L"warning", LogLevel::Info, false},
      {L"Verbose", LogLevel::Info, false},   {L"nonsense", LogLevel::Info, false}};
  for (auto const& l : levels) {
    auto root = file_with(log, L"");
    // Only the LogLevel value is replaced, in place, so the other required keys stay as file_with
    // made them.
    root.get_child(L"Logging").find(L"LogLevel")->second.data() = l.name;
    EXPECT_EQ(KVO_Core::read_logging_section(root, key_file), l.named);
    EXPECT_EQ(logger().get_log_level(), l.level) << wstring_to_string(l.name);
  }
}

// Each case carries exactly one bad value. The read returns false, reports one refusal, and still
// applies every other key. RetentionDays falls back to 7 rather than the 30 set before, and
// SmtpPort to 587, while the server from the same file is applied. In the retention cases the
// server is empty rather than the earlier "old.example.org", so the whole mail account is replaced
// even when the file names none of its keys.
TEST_F(LoggingSetup, ABadValueCostsItsOwnKeyOnly) {
  Utilities::SmtpAccount earlier;
  earlier.server = L"old.example.org";
  logger().email().smtp_account(earlier);
  logger().set_editor_path_name(L"/bin/ed");
  logger().set_log_level(LogLevel::Info);

  struct Case {
    char const* name;
    std::wstring retention;
    std::wstring extra;
    wchar_t const* server;  // of the mail account handed over
  } const cases[] = {
      {"RetentionDays empty", L"\"\"", L"", L""},
      {"RetentionDays 70000", L"\"70000\"", L"", L""},
      {"RetentionDays an object", L"{\"a\": \"1\"}", L"", L""},
      {"RetentionDays with a unit", L"\"30d\"", L"", L""},
      {"RetentionDays with an exponent", L"\"1e3\"", L"", L""},
      {"SmtpPort out of range", L"\"7\"", L"\"SmtpServer\": \"new\", \"SmtpPort\": \"65536\"",
       L"new"},
      {"SmtpPort no number", L"\"7\"", L"\"SmtpServer\": \"new\", \"SmtpPort\": \"smtp\"", L"new"},
      {"SmtpPort after a colon", L"\"7\"", L"\"SmtpServer\": \"new\", \"SmtpPort\": \"465:tls\"",
       L"new"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture own;  // fresh log and repetition table
    logger().set_editor_path_name(L"/bin/ed");
    logger().set_retention_days(30);
    auto root = file_with(own, c.extra, c.retention);
    std::vector<std::wstring> refused;
    EXPECT_FALSE(KVO_Core::read_logging_section(root, key_file, &refused));
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ(logger().get_log_level(), LogLevel::Warning);
    EXPECT_EQ(logger().get_log_file_path_name(), own.file_path());
    EXPECT_EQ(logger().get_editor_path_name(), L"/usr/bin/vi");
    EXPECT_EQ(logger().retention_days(), 7);
    EXPECT_EQ(logger().email().smtp_account().server, c.server);
    EXPECT_EQ(logger().email().smtp_account().port, 587);
    EXPECT_TRUE(own.has("config_read_logging_settings"));
  }

  // A missing key takes its default and is named at Info; the rest is applied.
  LogCapture own;
  logger().set_retention_days(30);
  auto root = parse(L"{\"Logging\": {\"LogLevel\": \"Info\", \"LogFilePathName\": " +
                    quoted(own.file_path()) + L", \"EditorPathName\": \"/x\"}}");
  EXPECT_TRUE(KVO_Core::read_logging_section(root, key_file));
  EXPECT_FALSE(own.has("config_read_logging_settings"));
  EXPECT_EQ(logger().retention_days(), 7);
  EXPECT_EQ(logger().get_editor_path_name(), L"/x");
  EXPECT_TRUE(own.has("config_keys_defaulted")) << own.text();
}

// Ciphertext made under a different key cannot be decrypted here. The plain password stays empty,
// while stored_password keeps the text so that the next write returns it unchanged.
TEST_F(LoggingSetup, UndecryptableMailPasswordIsKeptVerbatim) {
  // Encrypted under another installation's key.
  test_support::TempDir other;
  auto foreign = KVO_Core::passwordcrypto::encrypt("secret", other / "secret.key");
  ASSERT_FALSE(foreign.empty());

  auto root = file_with(
      log, L"\"SmtpServer\": \"s\", \"SmtpPassword\": " + quoted(string_to_wstring(foreign)));
  EXPECT_TRUE(KVO_Core::read_logging_section(root, key_file));
  auto account = logger().email().smtp_account();
  EXPECT_EQ(account.password, L"");
  EXPECT_EQ(account.stored_password, string_to_wstring(foreign));
  EXPECT_TRUE(log.has("smtp_password_not_decryptable"));
  EXPECT_TRUE(log.has("crypto_decryption_failed"));

  wptree out;
  KVO_Core::write_logging_section(out, key_file);
  EXPECT_EQ(member(out, L"SmtpPassword"), string_to_wstring(foreign));

  // A new password replaces it.
  account.password = L"new";
  account.stored_password.clear();
  logger().email().smtp_account(account);
  wptree changed;
  KVO_Core::write_logging_section(changed, key_file);
  EXPECT_EQ(KVO_Core::passwordcrypto::decrypt(wstring_to_string(member(changed, L"SmtpPassword")),
                                              key_file),
            std::optional<std::string>("new"));
}

// An empty password is written as an empty member, and no key file is created for it.
TEST_F(LoggingSetup, EmptyMailPasswordIsWrittenEmpty) {
  Utilities::SmtpAccount account;
  account.server = L"s";
  logger().email().smtp_account(account);
  wptree out;
  KVO_Core::write_logging_section(out, key_file);
  EXPECT_EQ(member(out, L"SmtpPassword"), L"");
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

// A 31-byte key file cannot serve as a key. The write throws NotEncryptable before touching `out`,
// so no partial Logging member appears, and the key file keeps its bytes.
TEST_F(LoggingSetup, PasswordThatCannotBeEncryptedFailsTheWrite) {
  test_support::write_file(key_file, std::string(31, 'k'));
  Utilities::SmtpAccount account;
  account.server = L"mail.example.org";
  account.password = L"secret";
  logger().email().smtp_account(account);
  wptree out;
  out.push_back({L"Settings", wptree(L"")});
  auto before = out;
  EXPECT_THROW(KVO_Core::write_logging_section(out, key_file),
               KVO_Core::passwordcrypto::NotEncryptable);
  EXPECT_EQ(out, before);
  EXPECT_EQ(test_support::read_file(key_file), std::string(31, 'k'));
}

}  // namespace
