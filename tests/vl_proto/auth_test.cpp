#include "vl_proto/auth.h"

#include <gtest/gtest.h>

using namespace vl_proto::auth;
using vl_proto::MAX_CONTROL_LEN;
using vl_proto::ProtoError;

namespace {

const Grants REMOTE_CONTROL{true, true, true, false, false};
const Grants ALL{true, true, true, true, true};

struct RoundTrip {
  Auth msg;
  std::string json;
  std::string debug;
};

const RoundTrip ROUND_TRIPS[] = {
    {Auth::Request{"Ann \"A\"", "12345", Purpose::Control, TransferDirection::Upload, {}, {}, {}},
     R"({"t":"request","display_name":"Ann \"A\"","password":"12345","purpose":"control","direction":"upload","items":[]})",
     R"(Request { display_name: "Ann \"A\"", password: "12345", purpose: Control, direction: Upload, items: [], ticket: None, target_dir: None })"},
    {Auth::Request{"b", "p", Purpose::Transfer, TransferDirection::Download,
                   {{"a/x.bin", 10}, {"ü", 18446744073709551615u}}, "tk", "C:\\in"},
     R"({"t":"request","display_name":"b","password":"p","purpose":"transfer","direction":"download","items":[{"path":"a/x.bin","size":10},{"path":"ü","size":18446744073709551615}],"ticket":"tk","target_dir":"C:\\in"})",
     R"(Request { display_name: "b", password: "p", purpose: Transfer, direction: Download, items: [TransferSummary { path: "a/x.bin", size: 10 }, TransferSummary { path: "ü", size: 18446744073709551615 }], ticket: Some("tk"), target_dir: Some("C:\\in") })"},
    {Auth::Request{"c", "p", Purpose::Files, TransferDirection::Upload, {}, {}, "d"},
     R"({"t":"request","display_name":"c","password":"p","purpose":"files","direction":"upload","items":[],"target_dir":"d"})",
     R"(Request { display_name: "c", password: "p", purpose: Files, direction: Upload, items: [], ticket: None, target_dir: Some("d") })"},
    {Auth::Response{false, "refused", {}, {}}, R"({"t":"response","accepted":false,"message":"refused"})",
     R"(Response { accepted: false, message: "refused", grants: None, ticket: None })"},
    {Auth::Response{true, "ok", REMOTE_CONTROL, "t1"},
     R"({"t":"response","accepted":true,"message":"ok","grants":{"screen_view":true,"input":true,"file_upload":true,"file_download":false,"file_delete":false},"ticket":"t1"})",
     R"(Response { accepted: true, message: "ok", grants: Some(Grants { screen_view: true, input: true, file_upload: true, file_download: false, file_delete: false }), ticket: Some("t1") })"},
};

}  // namespace

TEST(Auth, RoundTripsByteExact) {
  for (const auto& c : ROUND_TRIPS) {
    EXPECT_EQ(c.msg.to_json(), c.json);
    auto enc = c.msg.encode();
    ASSERT_TRUE(enc.ok());
    ASSERT_EQ(enc->size(), 4 + c.json.size());
    EXPECT_EQ(enc->at(0), c.json.size() & 0xff);
    EXPECT_EQ(std::string(enc->begin() + 4, enc->end()), c.json);
    auto dec = Auth::decode(std::span(*enc).subspan(4));
    ASSERT_TRUE(dec.ok()) << c.json << ": " << dec.error().display();
    EXPECT_EQ(*dec, c.msg);
    EXPECT_EQ(c.msg.debug(), c.debug);
  }
}

TEST(Auth, AcceptedVariations) {
  struct Case {
    std::string json;
    Auth want;
  };
  const Case cases[] = {
      {R"({"display_name":"d","password":"p","purpose":"control","t":"request"})",
       Auth::Request{"d", "p", Purpose::Control, TransferDirection::Upload, {}, {}, {}}},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"files","ticket":null,"target_dir":null,"extra":{}})",
       Auth::Request{"d", "p", Purpose::Files, TransferDirection::Upload, {}, {}, {}}},
      {R"({"t":"response","accepted":true,"message":"m","grants":null})", Auth::Response{true, "m", {}, {}}},
      {R"({"t":"response","accepted":true,"message":"m","grants":[true,true,true,true,true]})",
       Auth::Response{true, "m", ALL, {}}},
      {R"({"t":"response","accepted":true,"message":"m","grants":{"file_delete":true,"x":1,"file_download":true,"file_upload":true,"input":true,"screen_view":true}})",
       Auth::Response{true, "m", ALL, {}}},
      {R"( {"t":"response","accepted":false,"message":""} )", Auth::Response{false, "", {}, {}}},
  };
  for (const auto& c : cases) {
    auto dec = Auth::decode(c.json);
    ASSERT_TRUE(dec.ok()) << c.json << ": " << dec.error().display();
    EXPECT_EQ(*dec, c.want) << c.json;
  }
}

TEST(Auth, RefusedWithExactTexts) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {R"({"t":"hello"})", "unknown variant `hello`, expected `request` or `response` at line 1 column 12"},
      {R"({"accepted":true})", "missing field `t` at line 1 column 17"},
      {R"({"t":"response","accepted":true,"message":"m"}x)", "trailing characters at line 1 column 47"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"remote"})",
       "unknown variant `remote`, expected one of `control`, `transfer`, `files`"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"Control"})",
       "unknown variant `Control`, expected one of `control`, `transfer`, `files`"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":1})",
       "invalid type: integer `1`, expected enum Purpose"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"transfer","direction":"sideways"})",
       "unknown variant `sideways`, expected `upload` or `download`"},
      {R"({"t":"request","display_name":"d","purpose":"control"})", "missing field `password`"},
      {R"({"t":"request","display_name":"d","display_name":"e","password":"p","purpose":"control"})",
       "duplicate field `display_name`"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"control","items":[{"path":"a"}]})",
       "missing field `size`"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"control","items":[{"path":"a","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"control","items":["a"]})",
       "invalid type: string \"a\", expected struct TransferSummary"},
      {R"({"t":"request","display_name":"d","password":"p","purpose":"control","items":null})",
       "invalid type: null, expected a sequence"},
      {R"({"t":"response","accepted":true,"message":"m","grants":{"screen_view":true,"input":true,"file_upload":true,"file_download":true}})",
       "missing field `file_delete`"},
      {R"({"t":"response","accepted":true,"message":"m","grants":{"screen_view":1,"input":true,"file_upload":true,"file_download":true,"file_delete":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"response","accepted":true,"message":"m","grants":[true,false]})",
       "invalid length 2, expected struct Grants with 5 elements"},
      {R"({"t":"response","accepted":true,"message":"m","grants":"all"})",
       "invalid type: string \"all\", expected struct Grants"},
      {R"({"t":"response","accepted":"yes","message":"m"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto dec = Auth::decode(c.json);
    ASSERT_FALSE(dec.ok()) << c.json;
    EXPECT_EQ(dec.error().kind(), ProtoError::Kind::Malformed);
    EXPECT_EQ(dec.error().text(), c.text) << c.json;
  }
}

TEST(Auth, BodyLimitIsInclusive) {
  auto request = [](size_t name_len) {
    return Auth(Auth::Request{std::string(name_len, 'n'), "p", Purpose::Control, TransferDirection::Upload, {}, {}, {}});
  };
  const size_t base = request(0).to_json().size();
  auto ok = request(MAX_CONTROL_LEN - base).encode();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 4 + size_t{MAX_CONTROL_LEN});
  auto bad = request(MAX_CONTROL_LEN - base + 1).encode();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ProtoError::Kind::TooLarge);
  EXPECT_EQ(bad.error().length(), 4194305u);
}

TEST(Grants, Summary) {
  struct Case {
    Grants g;
    std::string text;
  };
  const Case cases[] = {
      {REMOTE_CONTROL, "view screen, keyboard/mouse, send files to you"},
      {{false, false, true, false, false}, "send files to you"},
      {{false, false, false, true, false}, "take files from you"},
      {{}, "nothing"},
      {ALL, "view screen, keyboard/mouse, send files to you, take files from you, delete your files"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.summary(), c.text);
}

TEST(Grants, ReaderWithPositionsForStandaloneText) {
  auto v = vl_core::json::parse("{\"screen_view\":true,\n\"input\":3}");
  ASSERT_TRUE(v.ok());
  auto g = Grants::read(*v, true);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "invalid type: integer `3`, expected a boolean at line 2 column 9");
}
