/*
 * Moves the "Logging" section between the configuration tree and the logger singleton. Reading
 * wraps each key in small lambdas over section_values, so every key gets its own fallback. A
 * missing key is noted for one Info line, and a bad one is collected in `bad` and costs only that
 * key. Writing takes every value back from the logger, encrypting a plain mail password first, and
 * appends the section at the end of the root.
 */
#include "core/config/LoggingSetup.h"

#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/config/PasswordCrypto.h"
#include "core/config/SectionValues.h"
#include "utilities/Logging.h"
#include "utilities/Mail.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

namespace values = section_values;
using boost::property_tree::wptree;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// A configured mail password: plain text is taken as it is (the next write encrypts it); a
// stored form that cannot be decrypted is kept verbatim so the next write does not lose it.
void take_password(Utilities::SmtpAccount& account, std::wstring const& configured,
                   std::filesystem::path const& key_file) {
  // is_encrypted works on UTF-8 text, so the configured value is converted first; an unencrypted
  // value goes to the plain password field.
  std::string text = wstring_to_string(configured);
  if (!passwordcrypto::is_encrypted(text)) {
    account.password = configured;
    return;
  }
  if (auto plain = passwordcrypto::decrypt(text, key_file)) {
    account.password = string_to_wstring(*plain);
    return;
  }
  // The text goes into stored_password, not password: write_logging_section writes stored_password
  // unchanged while password is empty, so the undecryptable text survives the next write.
  account.stored_password = configured;
  Utilities::log_error(Utilities::translation::translate_utf8("smtp_password_not_decryptable"));
}

// The level of that name as the writer writes it; any other text throws, naming it: read as some
// level of our choosing, it would silently keep lines from the log or fill it.
Utilities::LogLevel level_named(std::wstring const& name) {
  // Walks every level from 0 up to None and compares against the same name table the writer uses,
  // so the match is exact, case included.
  for (int level = 0; level <= static_cast<int>(Utilities::LogLevel::None); ++level)
    if (string_to_wstring(Utilities::LOG_LEVEL_NAMES[level]) == name)
      return static_cast<Utilities::LogLevel>(level);
  throw std::runtime_error(Utilities::translation::translate_utf8("config_log_level_invalid",
                                                                  {wstring_to_string(name)}));
}

}  // namespace

bool read_logging_section(wptree const& root, std::filesystem::path const& key_file,
                          std::vector<std::wstring>* refused) {
  auto found = root.find(L"Logging");
  if (found == root.not_found()) return true;
  wptree const& section = found->second;
  auto& logger = Utilities::Logging::instance();
  Utilities::Logging defaults;  // holds the defaults, opens nothing
  std::vector<std::wstring> missing;
  std::vector<std::wstring> bad;
  // `value` routes each read through value_or with `bad`, so a throwing read adds its reason to
  // `bad` and yields the fallback instead of ending the whole read.
  auto const value = [&](auto fallback, auto const& read) {
    return values::value_or(&bad, fallback, read);
  };
  // With `noted`, a missing key is added to `missing` and reported once by log_defaulted below;
  // with `text`, a missing key takes its fallback silently.
  auto const noted = [&](wchar_t const* key, std::wstring const& fallback) {
    return value(fallback, [&] { return values::text_or_noted(section, key, fallback, missing); });
  };
  auto const text = [&](wchar_t const* key, wchar_t const* fallback) {
    return value(std::wstring(fallback), [&] { return values::text_or(section, key, fallback); });
  };
  auto const number = [&](wchar_t const* key, std::uint16_t fallback) {
    return value(fallback, [&] {
      return values::to_uint16(values::text_or(section, key, std::to_wstring(fallback)), key);
    });
  };
  // The fallback for LogLevel is the default level's own name, so a missing key parses back to the
  // default. A name level_named rejects throws, and the outer `value` turns that into an entry in
  // `bad`.
  logger.set_log_level(value(defaults.get_log_level(), [&] {
    return level_named(noted(L"LogLevel", string_to_wstring(Utilities::Logging::log_level_str(
                                              defaults.get_log_level()))));
  }));
  logger.set_log_file_path_name(noted(L"LogFilePathName", Utilities::get_default_log_file_path()));
  logger.set_retention_days(value(defaults.retention_days(), [&] {
    return values::to_uint16(
        values::text_or_noted(section, L"RetentionDays", std::to_wstring(defaults.retention_days()),
                              missing),
        L"RetentionDays");
  }));
  logger.set_editor_path_name(noted(L"EditorPathName", defaults.get_editor_path_name()));
  logger.email().notify_active(values::is_true(text(L"NotifyEmailActive", L"false")));
  logger.email().notify_address(text(L"NotifyEmail", L""));

  // A fresh account replaces the logger's whole account, so a field absent from the section ends
  // up empty, or at port 587 for the port.
  Utilities::SmtpAccount account;
  account.server = text(L"SmtpServer", L"");
  account.port = number(L"SmtpPort", 587);
  account.user = text(L"SmtpUser", L"");
  take_password(account, text(L"SmtpPassword", L""), key_file);
  account.from = text(L"SmtpFrom", L"");
  logger.email().smtp_account(account);
  values::log_defaulted(Utilities::translation::translate("config_where_section", {L"Logging"}),
                        missing);
  for (std::wstring const& reason : bad)
    Utilities::log_error(Utilities::translation::translate_utf8("config_read_logging_settings"),
                         wstring_to_string(reason));
  // `refused` receives the same reasons the log got; false tells the caller that at least one key
  // fell back.
  if (refused) refused->insert(refused->end(), bad.begin(), bad.end());
  return bad.empty();
}

void write_logging_section(wptree& root, std::filesystem::path const& key_file) {
  auto& logger = Utilities::Logging::instance();
  auto& email = logger.email();
  Utilities::SmtpAccount account = email.smtp_account();

  // Starts from the kept undecryptable text; only a non-empty plain password replaces it with a
  // fresh encryption, which may throw before the tree is touched.
  std::wstring password = account.stored_password;
  if (!account.password.empty()) {
    std::string owner = "SMTP";
    if (!account.server.empty()) owner += " " + wstring_to_string(account.server);
    password = string_to_wstring(
        passwordcrypto::encrypt_or_throw(wstring_to_string(account.password), key_file, owner));
  }

  wptree section;
  values::append(section, L"LogLevel",
                 string_to_wstring(Utilities::Logging::log_level_str(logger.get_log_level())));
  values::append(section, L"LogFilePathName", logger.get_log_file_path_name());
  values::append(section, L"RetentionDays", std::to_wstring(logger.retention_days()));
  values::append(section, L"EditorPathName", logger.get_editor_path_name());
  values::append(section, L"NotifyEmailActive", Utilities::util::to_string(email.notify_active()));
  values::append(section, L"NotifyEmail", email.notify_address());
  values::append(section, L"SmtpServer", account.server);
  values::append(section, L"SmtpPort", std::to_wstring(account.port));
  values::append(section, L"SmtpUser", account.user);
  values::append(section, L"SmtpFrom", account.from);
  values::append(section, L"SmtpPassword", password);
  // The section is built apart and pushed in one step, so a throw above leaves `root` without a
  // Logging member.
  root.push_back({L"Logging", std::move(section)});
}

}  // namespace KVO_Core
