#include "vl_proto/control.h"

#include <gtest/gtest.h>

using namespace vl_proto::control;
using vl_proto::MAX_CONTROL_LEN;
using vl_proto::ProtoError;

namespace {

std::vector<uint8_t> prefixed(const std::string& json) {
  const auto n = static_cast<uint32_t>(json.size());
  std::vector<uint8_t> out = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

struct RoundTrip {
  Control msg;
  std::string json;
  std::string debug;
};

const RoundTrip ROUND_TRIPS[] = {
    {Control::Hello{1, "job-local", "vlx/0.1.0"},
     R"({"t":"hello","version":1,"job_id":"job-local","agent":"vlx/0.1.0"})",
     R"(Hello { version: 1, job_id: "job-local", agent: "vlx/0.1.0" })"},
    {Control::FileOffer{7, "dir/ä \"q\".txt", 18446744073709551615u, 4194304, "ab", "cd"},
     R"({"t":"file_offer","file_id":7,"rel_path":"dir/ä \"q\".txt","size":18446744073709551615,"chunk_size":4194304,"fingerprint":"ab","resume_token":"cd"})",
     R"(FileOffer { file_id: 7, rel_path: "dir/ä \"q\".txt", size: 18446744073709551615, chunk_size: 4194304, fingerprint: "ab", resume_token: "cd" })"},
    {Control::ResumeRequest{1, "tok", std::nullopt, "dig", std::nullopt},
     R"({"t":"resume_request","file_id":1,"resume_token":"tok","first_missing":null,"bitmap_digest":"dig"})",
     R"(ResumeRequest { file_id: 1, resume_token: "tok", first_missing: None, bitmap_digest: "dig", bitmap: None })"},
    {Control::ResumeRequest{1, "tok", 3, "dig", std::vector<uint32_t>{}},
     R"({"t":"resume_request","file_id":1,"resume_token":"tok","first_missing":3,"bitmap_digest":"dig","bitmap":[]})",
     R"(ResumeRequest { file_id: 1, resume_token: "tok", first_missing: Some(3), bitmap_digest: "dig", bitmap: Some([]) })"},
    {Control::ResumeRequest{2, "t", 0, "d", std::vector<uint32_t>{0, 4294967295u}},
     R"({"t":"resume_request","file_id":2,"resume_token":"t","first_missing":0,"bitmap_digest":"d","bitmap":[0,4294967295]})",
     R"(ResumeRequest { file_id: 2, resume_token: "t", first_missing: Some(0), bitmap_digest: "d", bitmap: Some([0, 4294967295]) })"},
    {Control::ResumeResponse{1, ResumeDecision::Ok{7}},
     R"({"t":"resume_response","file_id":1,"decision":{"d":"ok","first_missing":7}})",
     R"(ResumeResponse { file_id: 1, decision: Ok { first_missing: 7 } })"},
    {Control::ResumeResponse{1, ResumeDecision::SendFullBitmap{}},
     R"({"t":"resume_response","file_id":1,"decision":{"d":"send_full_bitmap"}})",
     R"(ResumeResponse { file_id: 1, decision: SendFullBitmap })"},
    {Control::ResumeResponse{1, ResumeDecision::SourceChanged{"ff"}},
     R"({"t":"resume_response","file_id":1,"decision":{"d":"source_changed","new_fingerprint":"ff"}})",
     R"(ResumeResponse { file_id: 1, decision: SourceChanged { new_fingerprint: "ff" } })"},
    {Control::ResumeResponse{1, ResumeDecision::StartOver{}},
     R"({"t":"resume_response","file_id":1,"decision":{"d":"start_over"}})",
     R"(ResumeResponse { file_id: 1, decision: StartOver })"},
    {Control::Trailer{3, "rh", 100}, R"({"t":"trailer","file_id":3,"root_hash":"rh","bytes_sent":100})",
     R"(Trailer { file_id: 3, root_hash: "rh", bytes_sent: 100 })"},
    {Control::FileComplete{3, "rh"}, R"({"t":"file_complete","file_id":3,"root_hash":"rh"})",
     R"(FileComplete { file_id: 3, root_hash: "rh" })"},
    {Control::JobComplete{2, 300}, R"({"t":"job_complete","files":2,"bytes":300})",
     R"(JobComplete { files: 2, bytes: 300 })"},
    {Control::Failed{std::nullopt, "io", "disk\tfull\n", true},
     R"({"t":"failed","file_id":null,"code":"io","message":"disk\tfull\n","retryable":true})",
     R"(Failed { file_id: None, code: "io", message: "disk\tfull\n", retryable: true })"},
    {Control::Failed{9, "x", "\x01", false},
     R"({"t":"failed","file_id":9,"code":"x","message":"\u0001","retryable":false})",
     R"(Failed { file_id: Some(9), code: "x", message: "\u{1}", retryable: false })"},
};

}  // namespace

TEST(Control, RoundTripsByteExact) {
  for (const auto& c : ROUND_TRIPS) {
    EXPECT_EQ(c.msg.to_json(), c.json);
    auto enc = c.msg.encode();
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, prefixed(c.json));
    auto dec = Control::decode(c.json);
    ASSERT_TRUE(dec.ok()) << c.json << ": " << dec.error().display();
    EXPECT_EQ(*dec, c.msg) << c.json;
    EXPECT_EQ(c.msg.debug(), c.debug);
  }
}

TEST(Control, AcceptedVariations) {
  struct Case {
    std::string json;
    Control want;
  };
  const Case cases[] = {
      // tag last, unknown keys of any shape, whitespace around
      {R"({"version":65535,"x":[{"y":null}],"job_id":"j","agent":"a","x":1,"t":"hello"})",
       Control::Hello{65535, "j", "a"}},
      {" \t\r\n{\"t\":\"job_complete\",\"files\":0,\"bytes\":0}  \n", Control::JobComplete{0, 0}},
      // optional fields missing or null
      {R"({"t":"failed","code":"c","message":"m","retryable":false})",
       Control::Failed{std::nullopt, "c", "m", false}},
      {R"({"t":"resume_request","file_id":1,"resume_token":"r","bitmap_digest":"d","bitmap":null})",
       Control::ResumeRequest{1, "r", std::nullopt, "d", std::nullopt}},
      // numeric decision tag; unit decisions ignore other keys
      {R"({"t":"resume_response","file_id":1,"decision":{"first_missing":7,"d":0}})",
       Control::ResumeResponse{1, ResumeDecision::Ok{7}}},
      {R"({"t":"resume_response","file_id":1,"decision":{"d":3,"junk":true}})",
       Control::ResumeResponse{1, ResumeDecision::StartOver{}}},
      // the array form, nested too
      {R"(["hello",1,"j","a"])", Control::Hello{1, "j", "a"}},
      {R"(["resume_response",4,["ok",9]])", Control::ResumeResponse{4, ResumeDecision::Ok{9}}},
      {R"(["resume_request",1,"r",null,"d"])", Control::ResumeRequest{1, "r", std::nullopt, "d", std::nullopt}},
      // escapes and surrogate pairs in strings
      {R"({"t":"file_complete","file_id":1,"root_hash":"\u00e4\ud83d\ude00\/"})",
       Control::FileComplete{1, "ä😀/"}},
  };
  for (const auto& c : cases) {
    auto dec = Control::decode(c.json);
    ASSERT_TRUE(dec.ok()) << c.json << ": " << dec.error().display();
    EXPECT_EQ(*dec, c.want) << c.json;
  }
}

TEST(Control, RefusedWithExactTexts) {
  const std::string tags =
      "one of `hello`, `file_offer`, `resume_request`, `resume_response`, `trailer`, `file_complete`, "
      "`job_complete`, `failed`";
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      // found while reading the text: with a position
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"t":"hello","t":"hello"})", "duplicate field `t` at line 1 column 16"},
      {R"({"version":1})", "missing field `t` at line 1 column 13"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":"nope"})", "unknown variant `nope`, expected " + tags + " at line 1 column 11"},
      {"{\n\"t\":\"Hello\"}", "unknown variant `Hello`, expected " + tags + " at line 2 column 11"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Control at line 1 column 1"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Control at line 1 column 7"},
      {"[]", "missing field `t` at line 1 column 2"},
      {"{}", "missing field `t` at line 1 column 2"},
      {R"({"x":{},"y":[]})", "missing field `t` at line 1 column 15"},
      {R"({"t":"job_complete","files":1,"bytes":2} {})", "trailing characters at line 1 column 42"},
      {R"({"t":"job_complete","files":1,"bytes":2)", "EOF while parsing an object at line 1 column 39"},
      // found while matching fields: no position
      {R"({"t":"file_offer","file_id":1,"rel_path":"a","chunk_size":4,"fingerprint":"f","resume_token":"r"})",
       "missing field `size`"},
      {R"({"t":"hello","version":65536,"job_id":"j","agent":"a"})", "invalid value: integer `65536`, expected u16"},
      {R"({"t":"hello","version":-1,"job_id":"j","agent":"a"})", "invalid value: integer `-1`, expected u16"},
      {R"({"t":"hello","version":1.5,"job_id":"j","agent":"a"})",
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"t":"hello","version":1e2,"job_id":"j","agent":"a"})",
       "invalid type: floating point `100.0`, expected u16"},
      {R"({"t":"hello","version":"1","job_id":"j","agent":"a"})", "invalid type: string \"1\", expected u16"},
      {R"({"t":"hello","version":1,"job_id":null,"agent":"a"})", "invalid type: null, expected a string"},
      {R"({"t":"hello","version":1,"job_id":"j","agent":"a","job_id":"k"})", "duplicate field `job_id`"},
      {R"({"t":"file_offer","file_id":1,"rel_path":"a","size":1,"chunk_size":4294967296,"fingerprint":"f","resume_token":"r"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"trailer","file_id":18446744073709551616,"root_hash":"r","bytes_sent":1})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"t":"failed","file_id":null,"code":"c","message":"m","retryable":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"t":"failed","file_id":-3,"code":"c","message":"m","retryable":true})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"t":"resume_request","file_id":1,"resume_token":"r","bitmap_digest":"d","bitmap":[1,-2]})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"t":"resume_request","file_id":1,"resume_token":"r","bitmap_digest":"d","bitmap":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"t":"resume_response","file_id":1,"decision":{"d":4}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"t":"resume_response","file_id":1,"decision":{"d":"go"}})",
       "unknown variant `go`, expected one of `ok`, `send_full_bitmap`, `source_changed`, `start_over`"},
      {R"({"t":"resume_response","file_id":1,"decision":{"first_missing":1}})", "missing field `d`"},
      {R"({"t":"resume_response","file_id":1,"decision":{"d":"ok"}})", "missing field `first_missing`"},
      {R"({"t":"resume_response","file_id":1,"decision":"ok"})",
       "invalid type: string \"ok\", expected internally tagged enum ResumeDecision"},
      {R"(["hello",1])", "invalid length 1, expected struct variant Control::Hello with 3 elements"},
      {R"(["job_complete",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["resume_request",1,"r"])",
       "invalid length 2, expected struct variant Control::ResumeRequest with 5 elements"},
  };
  for (const auto& c : cases) {
    auto dec = Control::decode(c.json);
    ASSERT_FALSE(dec.ok()) << c.json;
    EXPECT_EQ(dec.error().kind(), ProtoError::Kind::Malformed);
    EXPECT_EQ(dec.error().text(), c.text) << c.json;
  }
  auto e = Control::decode(R"({"t":"file_offer"})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "malformed frame: missing field `file_id`");
}

TEST(Control, NestingLimitIs128) {
  const std::string head = R"({"t":"job_complete","files":1,"bytes":2,"x":)";
  auto nested = [&](int inner) { return head + std::string(inner, '[') + std::string(inner, ']') + "}"; };
  EXPECT_TRUE(Control::decode(nested(127)).ok());  // 128 levels with the outer object
  auto deep = Control::decode(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));
}

TEST(Control, BodyLimitIsInclusive) {
  const std::string empty = Control(Control::Hello{1, "", "vlx/0.1.0"}).to_json();
  const size_t pad = MAX_CONTROL_LEN - empty.size();
  Control at_limit = Control::Hello{1, std::string(pad, 'a'), "vlx/0.1.0"};
  auto ok = at_limit.encode();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 4 + size_t{MAX_CONTROL_LEN});
  EXPECT_EQ(std::vector<uint8_t>(ok->begin(), ok->begin() + 4), (std::vector<uint8_t>{0, 0, 0x40, 0}));
  auto back = Control::decode(std::span(*ok).subspan(4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, at_limit);

  Control over = Control::Hello{1, std::string(pad + 1, 'a'), "vlx/0.1.0"};
  auto bad = over.encode();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ProtoError::Kind::TooLarge);
  EXPECT_EQ(bad.error().display(), "control message of 4194305 bytes exceeds the 4194304 byte limit");
}
