// Reading and writing the entries of the configuration file's list sections.
#include <map>
#include <string>

#include "core/config/AccountsSection.h"
#include "core/config/Config.h"
#include "core/config/ConfigLeftovers.h"
#include "core/config/EntryTexts.h"
#include "core/config/ItemFileMoves.h"
#include "core/config/JsonRead.h"
#include "core/config/KnownKeys.h"
#include "core/config/ListSections.h"
#include "core/config/PasswordCrypto.h"
#include "core/config/SyncItemsSection.h"
#include "utilities/Json.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

using Tree = boost::property_tree::wptree;
using entry_texts::plain_password;
using entry_texts::plain_text;
using json_read::Member;
using list_sections::put_section;
using Utilities::LogLevel;
using Utilities::translation::translate;
using Utilities::translation::translate_utf8;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// The entry's name as plain_text reads it from the entry's tree, without building the tree.
std::wstring name_in(std::string_view entry) {
  for (Member const& member : json_read::members(entry)) {
    if (member.key != L"name") continue;
    Tree const value = json_read::parse(member.value);
    return value.empty() ? value.data() : std::wstring();
  }
  return {};
}

}  // namespace

bool Config::read_ssh_accounts(std::vector<Member> const& entries) {
  std::size_t loaded = 0;
  for (auto const& [key, text, inner] : entries) {
    Tree entry = json_read::parse(text);
    known_keys::warn_unknown(entry, known_keys::Section::Account,
                             translate("config_where_account", {plain_text(entry, L"name")}));
    try {
      SshAccount const account = read_ssh_account(entry);
      if (plain_password(entry, L"password"))
        note_plain_password(
            translate("config_password_plain", {string_to_wstring(account.name()), stamp_path()}));
      add(account, true);
      ++loaded;
    } catch (std::exception const& error) {
      Utilities::log_error(translate_utf8("ssh_account_entry_skipped"), std::string(error.what()));
      // Refused or not, a typed secret is stored encrypted by the next write.
      if (plain_password(entry, L"password") || plain_password(entry, L"clientSecret") ||
          address_holds_password(wstring_to_string(plain_text(entry, L"url"))))
        note_plain_password(
            translate("config_password_plain", {plain_text(entry, L"name"), stamp_path()}));
      leftovers->parts.push_back({RefusedPart::Kind::Account, plain_text(entry, L"name"),
                                  string_to_wstring(error.what())});
      leftovers->accounts.push_back({loaded, key, std::move(entry)});
    }
  }
  return leftovers->accounts.empty();
}

bool Config::read_devices(std::vector<Member> const& entries) {
  std::size_t loaded = 0;
  for (auto const& [key, text, inner] : entries) {
    Tree entry = json_read::parse(text);
    known_keys::warn_unknown(entry, known_keys::Section::Device,
                             translate("config_where_device", {plain_text(entry, L"name")}));
    try {
      add(read_device(entry), true);
      ++loaded;
    } catch (std::exception const& error) {
      Utilities::log_error(translate_utf8("device_entry_skipped"), std::string(error.what()));
      std::wstring const id = plain_text(entry, L"id");
      leftovers->parts.push_back({RefusedPart::Kind::Device,
                                  id.empty() ? plain_text(entry, L"name") : id,
                                  string_to_wstring(error.what())});
      leftovers->devices.push_back({loaded, key, std::move(entry)});
    }
  }
  return leftovers->devices.empty();
}

void Config::read_sync_items(std::vector<Member> const& entries) {
  {
    std::lock_guard lock(items_mutex);
    items.reserve(items.size() + entries.size());
  }
  // Which of two entries of one name is meant is not known: neither may run under it.
  std::map<std::wstring, std::size_t> uses;
  for (auto const& member : entries)
    if (std::wstring const name = name_in(member.value); !name.empty()) ++uses[name];
  std::size_t loaded = 0;
  for (auto const& [key, text, inner] : entries) {
    Tree entry = json_read::parse(text);
    std::wstring const name = plain_text(entry, L"name");
    std::size_t const number = loaded + leftovers->items.size() + 1;
    std::wstring const where = name.empty()
                                   ? translate("config_where_item_no", {std::to_wstring(number)})
                                   : translate("config_where_item", {name});
    known_keys::warn_unknown_in_item(entry, where, name.empty() ? std::to_wstring(number) : name);
    SyncItem item;
    RefusedItem refusal{
        name, where, {}, plain_text(entry, L"source"), plain_text(entry, L"target"), loaded};
    // A name or path read with replacement characters would name other files than the user's.
    bool const utf8 = Utilities::util::valid_utf8(text);
    if (!utf8) {
      // Its name is not the user's: no status file, nor a command, may go by it.
      refusal.name.clear();
      refusal.reason = translate("config_item_not_utf8", {where});
      Utilities::log_at(LogLevel::Error, refusal.reason);
    } else if (std::size_t const times = name.empty() ? 0 : uses[name]; times > 1) {
      refusal.reason = translate("config_item_name_twice", {name, std::to_wstring(times)});
      Utilities::log_at(LogLevel::Error, where + L": " + refusal.reason);
    } else if (auto const cased = known_keys::keys_in_another_case_in_item(
                   entry, name.empty() ? std::to_wstring(number) : name);
               !cased.empty()) {
      for (std::wstring const& reason : cased) {
        Utilities::log_at(LogLevel::Error, where + L": " + reason);
        refusal.reason += (refusal.reason.empty() ? L"" : L" ") + reason;
      }
    }
    if (refusal.reason.empty() && interpret_sync_item(entry, item, where, &refusal.reason)) {
      add(item, true);
      ++loaded;
    } else {
      Utilities::log_at(
          LogLevel::Error,
          name.empty() ? translate("sync_item_entry_skipped_unnamed", {std::to_wstring(number)})
                       : translate("sync_item_entry_skipped", {name}));
      refuse(refusal);
      leftovers->items.push_back({loaded, key, std::move(entry)});
    }
  }
  // Files that earlier versions named otherwise are taken up before a pass or command uses them.
  std::vector<std::wstring> names;
  for (SyncItem const& item : syncitems()) names.push_back(item.name);
  for (RefusedItem const& item : refused_items()) names.push_back(item.name);
  adopt_earlier_item_files(names);
}

void Config::write_ssh_accounts(Utilities::json::NodeWriter& root) const {
  // A refused entry keeps its text as written, but never a secret in plain text.
  std::vector<KeptEntry> kept = leftovers->accounts;
  for (KeptEntry& entry : kept)
    for (wchar_t const* key : {L"password", L"clientSecret"})
      if (plain_password(entry.tree, key)) {
        auto const found = entry.tree.find(key);
        found->second.put_value(string_to_wstring(passwordcrypto::encrypt_or_throw(
            Utilities::util::wstring_to_string(found->second.data()), password_key_file_path(),
            Utilities::util::wstring_to_string(plain_text(entry.tree, L"name")))));
      }
  put_section(root, L"SshAccounts", L"SshAccount", ssh_accounts_snapshot(), kept, write_ssh_account,
              leftovers->accounts_form);
}

void Config::write_devices(Utilities::json::NodeWriter& root) const {
  put_section(root, L"Devices", L"Device", devices_snapshot(), leftovers->devices, write_device,
              leftovers->devices_form);
}

void Config::write_sync_items(Utilities::json::NodeWriter& root) const {
  // Written from the registry itself: a copy of thousands of items costs more than writing
  // them, and writing an item calls nothing that could wait for this lock.
  std::lock_guard lock(items_mutex);
  put_section(root, L"Syncitems", L"Syncitem", items, leftovers->items, write_sync_item,
              leftovers->items_form);
}

}  // namespace KVO_Core
