#include "vl_core/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "vl_core/hex.h"
#include "vl_core/json.h"

using namespace vl_core;
namespace fs = std::filesystem;

namespace {

// RFC 7748 section 6.1: Alice's private and public keys.
const std::string RFC_SECRET = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string RFC_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vl_identity_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // A protected_secret value as the protection layer makes it.
  static std::string protected_hex(const std::string& secret_hex) {
    auto blob = identity::dpapi(*hex_decode(secret_hex), true);
    return hex_encode(*blob);
  }

  fs::path root;
};

}  // namespace

TEST_F(TempDir, CreatesPrivateFileAndReloadsSameKey) {
  const fs::path path = root / "deep" / "vlx" / "identity.json";
  auto first = Identity::load_or_create(path);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_FALSE(first->id.has_value());
  EXPECT_EQ(first->public_key.bytes, crypto::x25519_public(first->secret));

  const std::string text = read(path);
  const std::string head = "{\n  \"version\": 2,\n  \"protected_secret\": \"";
  const std::string tail = "\",\n  \"id\": null\n}";
  ASSERT_EQ(text.substr(0, head.size()), head);
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("\"secret\""), std::string::npos);

  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(root / "deep"), 0700u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  auto again = Identity::load_or_create(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->secret, first->secret);
  EXPECT_EQ(again->public_key, first->public_key);
}

TEST_F(TempDir, SaveKeepsIdAndTightensAnOpenFile) {
  const fs::path path = root / "vlx" / "identity.json";
  write(path, "{}");
  ::chmod(path.c_str(), 0644);
  Identity id = Identity::generate();
  id.id = 123456789;
  ASSERT_TRUE(Identity::save(id, path).ok());
  EXPECT_EQ(mode(path), 0600u);
  auto back = Identity::load_or_create(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, 123456789u);
  EXPECT_EQ(back->secret, id.secret);
}

TEST_F(TempDir, StoredIdIsNormalised) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {5, 100000005},          {100000000, 100000000}, {999999999, 999999999},
      {1234567890, 234567890}, {1000000005, 100000005}, {4294967295, 294967295},
  };
  const fs::path path = root / "identity.json";
  for (auto [stored, want] : cases) {
    write(path, "{\"version\":2,\"secret\":\"" + RFC_SECRET + "\",\"id\":" + std::to_string(stored) + "}");
    auto id = Identity::load_or_create(path);
    ASSERT_TRUE(id.ok()) << stored;
    EXPECT_EQ(id->id, want) << stored;
  }
}

TEST_F(TempDir, VersionOneIsMigratedVersionTwoPlainIsNot) {
  const fs::path path = root / "identity.json";
  write(path, "{\"version\":1,\"secret\":\"" + RFC_SECRET + "\",\"id\":123456789}");
  auto v1 = Identity::load_or_create(path);
  ASSERT_TRUE(v1.ok()) << v1.error().display();
  EXPECT_EQ(v1->public_key.hex(), RFC_PUBLIC);
  EXPECT_EQ(hex_encode(v1->secret), RFC_SECRET);  // stored bytes kept unclamped
  const std::string migrated = read(path);
  auto stored = StoredIdentity::parse(migrated);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->version, 2u);
  EXPECT_FALSE(stored->secret.has_value());
  EXPECT_TRUE(stored->protected_secret.has_value());
  EXPECT_EQ(stored->id, 123456789u);
  auto again = Identity::load_or_create(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key.hex(), RFC_PUBLIC);

  const std::string plain_v2 = "{\"version\":2,\"secret\":\"" + RFC_SECRET + "\"}";
  write(path, plain_v2);
  ASSERT_TRUE(Identity::load_or_create(path).ok());
  EXPECT_EQ(read(path), plain_v2);

  // protected_secret wins over secret.
  Identity other = Identity::generate();
  write(path, "{\"secret\":\"" + RFC_SECRET + "\",\"protected_secret\":\"" +
                  hex_encode(*identity::dpapi(other.secret, true)) + "\",\"version\":2}");
  auto both = Identity::load_or_create(path);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->public_key, other.public_key);
}

TEST_F(TempDir, BadFilesAreReportedAndLeftUntouched) {
  const std::string wrong_blob = hex_encode(std::vector<uint8_t>(37, 0x42));
  const std::string short_blob = protected_hex(RFC_SECRET.substr(0, 62));
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"", "identity file unreadable: EOF while parsing a value at line 1 column 0"},
      {"{\"version\":2,\"version\":2}", "identity file unreadable: duplicate field `version` at line 1 column 22"},
      {"{\"id\":null}", "identity file unreadable: missing field `version` at line 1 column 11"},
      {"{\"version\":2,\"id\":4294967296}",
       "identity file unreadable: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"version\":2,\n\"id\":-1}", "identity file unreadable: invalid value: integer `-1`, expected u32 at line 2 column 7"},
      {"{\"version\":\"2\"}", "identity file unreadable: invalid type: string \"2\", expected u32 at line 1 column 14"},
      {"{\"version\":2} x", "identity file unreadable: trailing characters at line 1 column 15"},
      {"[2]", "identity contains no private key"},
      {"{\"version\":3,\"secret\":\"" + RFC_SECRET + "\"}", "identity file version 3 is not supported"},
      {"{\"version\":0}", "identity file version 0 is not supported"},
      {"{\"version\":2,\"protected_secret\":\"abc\"}", "protected identity is malformed"},
      {"{\"version\":2,\"protected_secret\":\"zz\"}", "protected identity is malformed"},
      {"{\"version\":2,\"protected_secret\":\"" + wrong_blob + "\"}",
       "io: Windows DPAPI could not protect the device identity"},
      {"{\"version\":2,\"protected_secret\":\"" + short_blob + "\"}", "identity secret has the wrong length"},
      {"{\"version\":2,\"secret\":\"" + RFC_SECRET.substr(1) + "\"}", "identity secret is malformed"},
      {"{\"version\":2,\"secret\":\"" + RFC_SECRET + "0\"}", "identity secret is malformed"},
      {"{\"version\":2,\"secret\":null,\"protected_secret\":null,\"id\":null}", "identity contains no private key"},
  };
  const fs::path path = root / "identity.json";
  for (const auto& c : cases) {
    write(path, c.content);
    auto r = Identity::load_or_create(path);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().display(), c.text) << c.content;
    EXPECT_EQ(read(path), c.content);
  }
}

TEST_F(TempDir, FileSystemFailures) {
  // Reading a folder is a read failure other than "not found".
  fs::create_directories(root / "dir.json");
  auto r = Identity::load_or_create(root / "dir.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io: " + (root / "dir.json").string() + ": Is a directory");

  // A file where a folder should be: reading fails, but not as "not found".
  write(root / "blocker", "x");
  const fs::path blocked = root / "blocker" / "vlx" / "identity.json";
  auto l = Identity::load_or_create(blocked);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().display(), "io: " + blocked.string() + ": Not a directory");
  // Saving there fails on the folder, named in the text.
  auto s = Identity::save(Identity::generate(), blocked);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "io: " + (root / "blocker" / "vlx").string() + ": Not a directory");
  EXPECT_EQ(read(root / "blocker"), "x");
}

TEST_F(TempDir, ConcurrentFirstLoadsAgreeOnOneKey) {
  const fs::path path = root / "vlx" / "identity.json";
  std::vector<crypto::Key32> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys)
    threads.emplace_back([&path, &k] {
      auto id = Identity::load_or_create(path);
      if (id.ok()) k = id->public_key.bytes;
    });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_NE(keys[0], crypto::Key32{});
}

TEST(Identity, GenerateClampsAndDerivesPublic) {
  for (int i = 0; i < 8; ++i) {
    Identity id = Identity::generate();
    EXPECT_EQ(id.secret[0] & 7, 0);
    EXPECT_EQ(id.secret[31] & 0xc0, 0x40);
    EXPECT_EQ(id.public_key.bytes, crypto::x25519_public(id.secret));
    EXPECT_FALSE(id.id.has_value());
  }
}

TEST(Identity, DefaultPath) {
  const char* saved_pd = std::getenv("PROGRAMDATA");
  const char* saved_home = std::getenv("HOME");
  const std::string pd = saved_pd ? saved_pd : "", home = saved_home ? saved_home : "";
  ::setenv("PROGRAMDATA", "/pd", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Identity::default_path(), fs::path("/pd/vlx/identity.json"));
  ::setenv("PROGRAMDATA", "/bad\xff", 1);
  EXPECT_EQ(Identity::default_path(), fs::path("/home/u/vlx/identity.json"));
  ::unsetenv("PROGRAMDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(Identity::default_path(), fs::path("./vlx/identity.json"));
  if (saved_pd) ::setenv("PROGRAMDATA", pd.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

TEST(DeviceKey, GoldenFingerprintAndProposedId) {
  // Digests computed independently with b3sum.
  struct Case {
    crypto::Key32 key;
    std::string fingerprint;
    uint32_t id;
  };
  crypto::Key32 seq{}, ff{};
  for (uint8_t i = 0; i < 32; ++i) seq[i] = i;
  ff.fill(0xff);
  const Case cases[] = {
      {crypto::Key32{}, "2ada-83c1-819a", 578871594},
      {seq, "e528-e957-9803", 488058853},
      {ff, "9b34-f060-fbc0", 753985691},
  };
  for (const auto& c : cases) {
    DeviceKey k{c.key};
    EXPECT_EQ(k.fingerprint(), c.fingerprint);
    EXPECT_EQ(k.proposed_id(), c.id);
  }
}

TEST(DeviceKey, ParseHex) {
  std::string upper = RFC_PUBLIC;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {RFC_PUBLIC, upper}) {
    auto k = DeviceKey::parse_hex(text);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->hex(), RFC_PUBLIC);
  }
  for (const std::string& bad : {RFC_PUBLIC.substr(1), RFC_PUBLIC + "0", std::string(64, 'g'), std::string()}) {
    auto k = DeviceKey::parse_hex(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error(), Error::invalid("device key must be 64 hex characters"));
  }
}

TEST(DeviceId, ParseAndDisplay) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses as 123456789
  };
  const Case cases[] = {
      {"123 456 789", ""},
      {"123-456-789", ""},
      {"ID: 123456789", ""},
      {"012345678", "an ID cannot start with 0"},
      {"1234567890", "an ID is 9 digits; got 10 in \"1234567890\""},
      {"", "an ID is 9 digits; got 0 in \"\""},
      {"12 34", "an ID is 9 digits; got 4 in \"12 34\""},
      {"\"1\"\t\\", "an ID is 9 digits; got 1 in \"\\\"1\\\"\\t\\\\\""},
      {"١٢٣٤٥٦٧٨٩", "an ID is 9 digits; got 0 in \"١٢٣٤٥٦٧٨٩\""},
      // Characters a reader cannot see are shown escaped, never raw.
      {std::string("1\0", 2), "an ID is 9 digits; got 1 in \"1\\u{0}\""},
      {std::string("\0" "7\x01\x1F", 4), "an ID is 9 digits; got 1 in \"\\u{0}7\\u{1}\\u{1f}\""},
      {"12\xC2\x85", "an ID is 9 digits; got 2 in \"12\\u{85}\""},
      {"3\x7F\xE2\x80\x8B\xE2\x80\xAE", "an ID is 9 digits; got 1 in \"3\\u{7f}\\u{200b}\\u{202e}\""},
      {"4\xEE\x80\x80\xC2\xA0\xC3\xA9", "an ID is 9 digits; got 1 in \"4\\u{e000}\\u{a0}\xC3\xA9\""},
      {"5\xFF", "an ID is 9 digits; got 1 in \"5\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto r = DeviceId::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->value, 123456789u);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    }
  }
  EXPECT_EQ(DeviceId::display(100000000), "100 000 000");
  EXPECT_EQ(DeviceId{987654321}.display(), "987 654 321");
}

TEST(IdentityProtection, RoundTripsAndRefusesForeignBlobs) {
  std::vector<uint8_t> secret(32, 7);
  auto blob = identity::dpapi(secret, true);
  ASSERT_TRUE(blob.ok());
  auto back = identity::dpapi(*blob, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, secret);
  auto foreign = identity::dpapi(secret, false);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(), "io: Windows DPAPI could not protect the device identity");
}
