// Paired phones through the command: listing and unpairing them, and the pairing offer as a
// person sees it: the QR code on a terminal and in a file, and the window's real end.
#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

class Devices : public FrontEnd {
 protected:
  // The first phone's server key and its fingerprint (ssh-keygen -lf).
  std::string const key_blob =
      "AAAAC3NzaC1lZDI1NTE5AAAAIMoYCuufVOX8gz2oY4hu+Jv+NXOgecAJwQXGrNoZVaD3";
  std::string const key_fingerprint = "SHA256:qK05w79ctcylXRdcRzZO7q6pIVPAreY71BZLY+6xaGk";
  std::string const phone = std::string(32, 'a');
  std::string const tablet = std::string(32, 'b');

  // Two paired phones; the item "to phone" has a side on the first.
  void configure_two_phones() {
    test_support::write_file(files / "src/a.txt", "a");
    std::string text = config_json({item("to phone", files / "src/a.txt", phone + ":/a.txt")});
    text.replace(text.find("\"wildcard\""), 0, "\"targetType\": \"ssh\", ");
    text.replace(
        text.find("\"Syncitems\""), 0,
        R"("Devices": {"Device": [{"id": ")" + phone +
            R"(", "name": "Pocket", "certFingerprint": "f1f1", "sshHostKey": "ssh-ed25519 )" +
            key_blob + R"("},
    {"id": ")" +
            tablet +
            R"(", "name": "Tablet", "certFingerprint": "f2f2", "sshHostKey": ""}]},
  )");
    write_config(text);
  }
};

TEST_F(Devices, AreListedAndAnUnusedOneIsRemoved) {
  configure_two_phones();
  Outcome const listed = cli({"device", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The host key by its fingerprint, once a served pass recorded it.
  EXPECT_NE(listed.out.find(phone + "  Pocket                f1f1  " + key_fingerprint + "\n"),
            std::string::npos)
      << listed.out;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(tablet + " +Tablet +f2f2\n"))) << listed.out;
  EXPECT_EQ(listed.out.find(key_blob), std::string::npos) << listed.out;

  Outcome const json = cli({"device", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  boost::property_tree::ptree tree;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
  std::vector<std::string> rows;
  for (auto const& [key, device] : tree)
    rows.push_back(device.get<std::string>("id") + " " + device.get<std::string>("name") + " " +
                   device.get<std::string>("fingerprint") + " " +
                   device.get<std::string>("hostKey"));
  EXPECT_EQ(rows, (std::vector<std::string>{phone + " Pocket f1f1 " + key_fingerprint,
                                            tablet + " Tablet f2f2 "}))
      << json.out;

  // A phone an item uses stays, and so does an id nobody has; the file is left as it was.
  std::string const before = test_support::read_file(config_file());
  for (auto const& [id, said] :
       {std::pair<std::string, std::string>{
            phone, "Pocket (" + phone + ") is used by the sync items to phone;"},
        {std::string(32, 'c'), "No paired phone has the id " + std::string(32, 'c') + "."}}) {
    Outcome const refused = cli({"device", "remove", id});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
    EXPECT_EQ(test_support::read_file(config_file()), before);
  }

  Outcome const removed = cli({"device", "remove", tablet});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("The phone Tablet (" + tablet + ") is no longer paired."),
            std::string::npos)
      << removed.out;
  std::string const written = test_support::read_file(config_file());
  EXPECT_EQ(written.find(tablet), std::string::npos) << written;
  EXPECT_NE(written.find(key_blob), std::string::npos) << written;
  Outcome const left = cli({"device", "list"});
  EXPECT_EQ(left.out.find("Tablet"), std::string::npos) << left.out;
  EXPECT_NE(left.out.find("Pocket"), std::string::npos) << left.out;

  // The recorded host key goes (the next served pass records the one shown then); an id
  // nobody has is refused.
  Outcome const forgot = cli({"device", "forget-key", phone});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_NE(forgot.out.find("The host key of the phone Pocket (" + phone + ") is forgotten"),
            std::string::npos)
      << forgot.out;
  EXPECT_EQ(test_support::read_file(config_file()).find(key_blob), std::string::npos);
  EXPECT_NE(test_support::read_file(config_file()).find("f1f1"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(cli({"device", "list"}).out, std::regex(phone + " +Pocket +f1f1\n")));
  Outcome const unknown = cli({"device", "forget-key", tablet});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("No paired phone has the id " + tablet + "."), std::string::npos)
      << unknown.err;
}

TEST_F(Devices, NoneIsSaidSo) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  EXPECT_EQ(cli({"device", "list"}).out, "No paired phones.\n");
  EXPECT_EQ(cli({"device", "list", "--json"}).out, "[]\n");
}

// The QR code's lines: the cells of each (one UTF-8 character each) after its colour escapes.
struct QrLines {
  std::vector<std::vector<std::string>> rows;
  bool coloured = true;  // every line set its colours and reset them
};

QrLines qr_lines(std::string const& out) {
  QrLines qr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool const block = line.find("\u2588") != std::string::npos ||
                       line.find("\u2580") != std::string::npos ||
                       line.find("\u2584") != std::string::npos;
    std::string const set = "\x1b[30;47m", reset = "\x1b[0m";
    bool const framed = line.starts_with(set) && line.ends_with(reset);
    if (!block && !(framed && line.size() > set.size() + reset.size())) continue;
    if (framed)
      line = line.substr(set.size(), line.size() - set.size() - reset.size());
    else
      qr.coloured = false;
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t const length = (line[i] & 0x80) == 0 ? 1 : 3;
      cells.push_back(line.substr(i, length));
      i += length;
    }
    qr.rows.push_back(cells);
  }
  return qr;
}

// A row made of one cell.
bool all_of(std::vector<std::string> const& row, std::string const& cell) {
  return std::all_of(row.begin(), row.end(), [&](std::string const& c) { return c == cell; });
}

std::string joined(std::vector<std::string> const& row, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count && i < row.size(); ++i) text += row[i];
  return text;
}

class PairingOffer : public FrontEnd {};

// On a terminal the code draws its dark modules dark on a white ground it sets itself, with four
// light modules around it; the window's end printed and in the code is the timeout's.
TEST_F(PairingOffer, OnATerminalTheCodeIsDarkOnLightAndTheWindowEndsWithTheTimeout) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  std::time_t const started = std::time(nullptr);
  Outcome const shown = cli_to_terminal({"pair", "--timeout", "3"});
  EXPECT_EQ(shown.status, 1) << shown.out << shown.err;
  EXPECT_NE(shown.err.find("No phone paired within 3 seconds"), std::string::npos) << shown.err;

  QrLines const qr = qr_lines(shown.out);
  ASSERT_GE(qr.rows.size(), 15u) << shown.out;
  EXPECT_TRUE(qr.coloured) << shown.out;
  std::size_t const width = qr.rows[0].size();
  for (std::size_t y = 0; y < qr.rows.size(); ++y) {
    std::vector<std::string> const& row = qr.rows[y];
    ASSERT_EQ(row.size(), width) << y;
    bool const quiet_row = y < 2 || y + 2 >= qr.rows.size();
    EXPECT_TRUE(all_of(std::vector<std::string>(row.begin(), row.begin() + 4), " ")) << y;
    EXPECT_TRUE(all_of(std::vector<std::string>(row.end() - 4, row.end()), " ")) << y;
    if (quiet_row) {
      EXPECT_TRUE(all_of(row, " ")) << y;
    }
  }
  // The finder pattern's first two rows: seven dark modules over dark, five light, dark.
  EXPECT_EQ(joined(qr.rows[2], 4, 7), "\u2588\u2580\u2580\u2580\u2580\u2580\u2588");

  std::smatch until, expires;
  ASSERT_TRUE(std::regex_search(shown.out, until,
                                std::regex("open until: (\\d+-\\d+-\\d+ \\d+:\\d+:\\d+) UTC")))
      << shown.out;
  std::tm parts{};
  ASSERT_NE(::strptime(until[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
  std::time_t const end = ::timegm(&parts);
  EXPECT_GE(end, started + 3) << until[1];
  EXPECT_LE(end, started + 3 + 60) << until[1];
  ASSERT_TRUE(std::regex_search(shown.out, expires, std::regex("&e=(\\d+)"))) << shown.out;
  EXPECT_EQ(expires[1].str(), std::to_string(end));
}

// Written to a file the code is plain text drawn for a dark ground: the light modules are the
// blocks, the quiet zone four modules of them.
TEST_F(PairingOffer, IntoAFileTheCodeIsPlainText) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  Outcome const shown = cli({"pair", "--timeout", "1"});
  EXPECT_EQ(shown.status, 1) << shown.out << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  QrLines const qr = qr_lines(shown.out);
  ASSERT_GE(qr.rows.size(), 15u) << shown.out;
  EXPECT_TRUE(all_of(qr.rows[0], "\u2588")) << shown.out;
  EXPECT_TRUE(all_of(qr.rows[1], "\u2588")) << shown.out;
  EXPECT_EQ(joined(qr.rows[2], 0, 11), "\u2588\u2588\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 ")
      << shown.out;
}

}  // namespace
