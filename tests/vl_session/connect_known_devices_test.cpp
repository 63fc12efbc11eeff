#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_files.h"
#include "support/text_files.h"
#include "vl_session/connect/known_devices.h"

namespace fs = std::filesystem;
using vl_session::connect::KnownHosts;
using vl_test::TempDir;

namespace {

vl_core::DeviceKey key_of(uint8_t fill) {
  vl_core::DeviceKey k;
  k.bytes.fill(fill);
  return k;
}

}  // namespace

TEST(KnownDevices, FirstUseRecordsThenMatches) {
  TempDir t;
  const auto file = t / "vlx" / "known_devices.json";
  auto hosts = KnownHosts::load(file);
  EXPECT_FALSE(hosts.damaged);
  EXPECT_EQ(hosts.check(123456789, key_of(1)).value(), true);
  ASSERT_TRUE(hosts.save(file).ok());
  EXPECT_EQ(vl_test::read_text(file), "{\n  \"devices\": {\n    \"123456789\": \"" + key_of(1).hex() + "\"\n  }\n}");

  auto again = KnownHosts::load(file);
  EXPECT_EQ(again.check(123456789, key_of(1)).value(), false);

  KnownHosts empty;
  ASSERT_TRUE(empty.save(file).ok());
  EXPECT_EQ(vl_test::read_text(file), "{\n  \"devices\": {}\n}");
}

TEST(KnownDevices, ChangedKeyIsRefusedWithBothFingerprints) {
  KnownHosts hosts;
  hosts.force(123456789, key_of(1));
  auto r = hosts.check(123456789, key_of(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(),
            "the identity key for 123 456 789 has CHANGED.\n\n  previously  " + key_of(1).fingerprint() +
                "\n  now         " + key_of(2).fingerprint() +
                "\n\nThis happens after a reinstall — or if someone is impersonating the device. Confirm with "
                "the person at that computer before continuing. To accept the new key, pass --trust-new-key.");
  EXPECT_EQ(hosts.devices.at("123456789"), key_of(1).hex());

  // A record that is no key is shown as it stands; upper-case hex is a different text.
  hosts.devices["123456789"] = "xyz";
  EXPECT_NE(hosts.check(123456789, key_of(2)).error().full_text().find("  previously  xyz\n"), std::string::npos);
  std::string upper = key_of(0xab).hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  hosts.devices["123456789"] = upper;
  EXPECT_FALSE(hosts.check(123456789, key_of(0xab)).ok());

  hosts.force(123456789, key_of(2));
  EXPECT_EQ(hosts.check(123456789, key_of(2)).value(), false);
}

TEST(KnownDevices, ReadingRules) {
  TempDir t;
  const auto file = t / "known_devices.json";
  struct Case {
    std::string text;
    size_t devices;  // records read
    bool damaged;
  };
  const Case cases[] = {
      {R"({"other":[1,{"x":null}],"devices":{"1":"a","1":"b"}})", 1, false},
      {" [{\"2\":\"k\"}] \n", 1, false},
      {"{}", 0, true},
      {R"({"devices":{},"devices":{}})", 0, true},
      {R"({"devices":{"1":5}})", 0, true},
      {R"([{}, {}])", 0, true},
      {R"({"devices":{}} x)", 0, true},
      {"not json", 0, true},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto hosts = KnownHosts::load(file);
    EXPECT_EQ(hosts.devices.size(), c.devices) << c.text;
    EXPECT_EQ(hosts.damaged.has_value(), c.damaged) << c.text;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"devices":{"1":"a","1":"b"}})";
  EXPECT_EQ(KnownHosts::load(file).devices.at("1"), "b");
}

TEST(KnownDevices, DamagedFileIsKeptAsideNotOverwritten) {
  TempDir t;
  const auto file = t / "vlx" / "known_devices.json";
  for (int round = 0; round < 2; ++round) {
    vl_test::write_text(t / "vlx/known_devices.json", "{\"devices\": {\"5\": truncated");
    auto hosts = KnownHosts::load(file);
    ASSERT_TRUE(hosts.damaged);
    ASSERT_EQ(hosts.check(123456789, key_of(3)).value(), true);
    auto saved = hosts.save(file);
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    const fs::path expected = t / (round == 0 ? "vlx/known_devices.json.damaged" : "vlx/known_devices.json.damaged-1");
    ASSERT_EQ(saved->kept_as, expected);
    EXPECT_EQ(vl_test::read_text(expected), "{\"devices\": {\"5\": truncated");
    EXPECT_EQ(KnownHosts::load(file).devices.size(), 1u);
  }
  // A folder in the file's place is moved aside as well.
  fs::remove(file);
  fs::create_directories(file);
  auto hosts = KnownHosts::load(file);
  ASSERT_TRUE(hosts.damaged);
  auto saved = hosts.save(file);
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_TRUE(fs::is_directory(*saved->kept_as));
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(KnownDevices, Location) {
  const char* old_appdata = std::getenv("APPDATA");
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("APPDATA", "/srv/data", 1);
  EXPECT_EQ(KnownHosts::path(), fs::path("/srv/data/vlx/known_devices.json"));
  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(KnownHosts::path(), fs::path("vlx/known_devices.json"));
  ::unsetenv("APPDATA");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(KnownHosts::path(), fs::path("/home/u/vlx/known_devices.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(KnownHosts::path(), fs::path("./vlx/known_devices.json"));
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  if (old_appdata) ::setenv("APPDATA", old_appdata, 1);
}
