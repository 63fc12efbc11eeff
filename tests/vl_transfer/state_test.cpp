#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "vl_transfer/state.h"

namespace vl_transfer {
namespace {

FileState sample_state() {
  FileState s;
  s.job_id = "job-local";
  s.file_id = 1;
  s.rel_path = "report.pdf";
  s.size = 10;
  s.chunk_size = 4;
  s.fingerprint.bytes.fill(0xab);
  s.resume_token.bytes.fill(0x01);
  s.bitmap = ChunkBitmap(3);
  s.bitmap.set(1);
  return s;
}

const std::string kHexAb(64, 'a');

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FileState, CompactFormRoundTrips) {
  auto s = sample_state();
  const std::string text = s.to_json();
  EXPECT_EQ(text, "{\"version\":1,\"job_id\":\"job-local\",\"file_id\":1,\"rel_path\":\"report.pdf\",\"size\":10,"
                  "\"chunk_size\":4,\"fingerprint\":\"" + repeat("ab", 32) + "\",\"resume_token\":\"" +
                      repeat("01", 32) +
                      "\",\"bitmap\":{\"chunks\":3,\"words\":[2]},\"status\":\"Incomplete\",\"root_hash\":null}");
  auto back = FileState::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(FileState, ReaderAcceptsAndRefuses) {
  const std::string good = sample_state().to_json();
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  for (const std::string& text :
       {replace(repeat("ab", 32), repeat("AB", 32)), replace("{\"version\"", "{\"extra\":[1,2],\"version\""),
        replace("\"Incomplete\"", "{\"Complete\":null}"),
        replace("\"root_hash\":null", "\"root_hash\":\"" + kHexAb + "\"")}) {
    EXPECT_TRUE(FileState::from_json(text).ok()) << text;
  }
  for (const std::string& text :
       {replace("\"root_hash\":null", "\"root_hash\":\"" + kHexAb.substr(1) + "\""),
        replace("\"root_hash\":null", "\"root_hash\":\"+" + kHexAb.substr(1) + "\""),
        replace(",\"root_hash\":null", ""), replace("\"Incomplete\"", "\"Done\""),
        replace("\"size\":10", "\"size\":10,\"size\":10"), good + "x",
        replace("\"chunk_size\":4", "\"chunk_size\":-4")}) {
    EXPECT_FALSE(FileState::from_json(text).ok()) << text;
  }
}

TEST(SidecarStore, SaveLoadDiscard) {
  vl_test::TempDir dir;
  auto store = SidecarStore::for_part(dir / "r.pdf.vlpart");
  EXPECT_EQ(store.path(), dir / "r.pdf.vlpart.vlstate");
  EXPECT_EQ(store.tmp(), dir / "r.pdf.vlpart.vlstate.tmp");
  EXPECT_FALSE(store.load()->has_value());
  ASSERT_TRUE(store.save(sample_state()).ok());
  EXPECT_FALSE(std::filesystem::exists(store.tmp()));
  EXPECT_EQ(store.load()->value(), sample_state());

  auto other_version = sample_state();
  other_version.version = 2;
  ASSERT_TRUE(store.save(other_version).ok());
  EXPECT_FALSE(store.load()->has_value());
  vl_test::write_file(store.path(), {'{'});
  EXPECT_FALSE(store.load()->has_value());

  ASSERT_TRUE(store.discard().ok());
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_TRUE(store.discard().ok());

  std::filesystem::create_directory(store.path());  // unreadable for another reason than absence
  auto r = store.load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace vl_transfer
