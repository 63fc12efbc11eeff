#include <gtest/gtest.h>

#include "vl_proto/remote/messages.h"

using namespace vl_proto::remote;

namespace {

using C = DesktopCommand;
using I = InputEvent;
using R = FsRequest;

std::string encode(const DesktopCommand& c) {
  std::string out;
  c.encode(out);
  return out;
}

const std::string HASH = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DesktopCommand, ExamplesRoundTripByteForByte) {
  const struct {
    DesktopCommand value;
    std::string body;
  } rows[] = {
      {C::Input{I::MouseMove{640, 360}},
       R"({"t":"input","event":{"k":"mouse_move","x":640,"y":360}})"},
      {C::Input{I::MouseButton{MouseButton::Left, true}},
       R"({"t":"input","event":{"k":"mouse_button","button":"left","down":true}})"},
      {C::Input{I::MouseButton{MouseButton::Forward, false}},
       R"({"t":"input","event":{"k":"mouse_button","button":"forward","down":false}})"},
      {C::Input{I::Wheel{0, -120}}, R"({"t":"input","event":{"k":"wheel","dx":0,"dy":-120}})"},
      {C::Input{I::Key{65, false}}, R"({"t":"input","event":{"k":"key","vk":65,"down":false}})"},
      {C::Input{I::Key{17, true}}, R"({"t":"input","event":{"k":"key","vk":17,"down":true}})"},
      {C::Input{I::Text{"hello"}}, R"({"t":"input","event":{"k":"text","text":"hello"}})"},
      {C::Input{I::MouseMove{INT32_MIN, INT32_MAX}},
       R"({"t":"input","event":{"k":"mouse_move","x":-2147483648,"y":2147483647}})"},
      {C::FrameAck{42}, R"({"t":"frame_ack","seq":42})"},
      {C::Keyframe{}, R"({"t":"keyframe"})"},
      {C::SelectMonitor{1}, R"({"t":"select_monitor","index":1})"},
      {C::Clipboard{"line one\nline two"}, R"({"t":"clipboard","text":"line one\nline two"})"},
      {C::CtrlAltDel{}, R"({"t":"ctrl_alt_del"})"},
      {C::Fs{3, R::List{"docs"}}, R"({"t":"fs","req_id":3,"req":{"op":"list","path":"docs"}})"},
      {C::Fs{3, R::Roots{}}, R"({"t":"fs","req_id":3,"req":{"op":"roots"}})"},
      {C::Fs{3, R::Walk{"docs/photos"}},
       R"({"t":"fs","req_id":3,"req":{"op":"walk","path":"docs/photos"}})"},
      {C::Fs{3, R::Mkdir{"docs/new"}},
       R"({"t":"fs","req_id":3,"req":{"op":"mkdir","path":"docs/new"}})"},
      {C::Fs{3, R::Rename{"docs/a.txt", "docs/b.txt"}},
       R"({"t":"fs","req_id":3,"req":{"op":"rename","from":"docs/a.txt","to":"docs/b.txt"}})"},
      {C::Fs{3, R::Delete{"docs/b.txt"}},
       R"({"t":"fs","req_id":3,"req":{"op":"delete","path":"docs/b.txt"}})"},
      {C::UploadStart{5, {}, "photos/a.jpg", 1024},
       R"({"t":"upload_start","transfer":5,"name":"photos/a.jpg","size":1024})"},
      {C::UploadStart{5, "inbox", "a.jpg", 1024},
       R"({"t":"upload_start","transfer":5,"dir":"inbox","name":"a.jpg","size":1024})"},
      {C::UploadEnd{5, HASH}, R"({"t":"upload_end","transfer":5,"blake3":")" + HASH + R"("})"},
      {C::Download{6, "report.txt"}, R"({"t":"download","transfer":6,"path":"report.txt"})"},
      {C::CancelTransfer{5}, R"({"t":"cancel_transfer","transfer":5})"},
      {C::AcceptSends{}, R"({"t":"accept_sends"})"},
      {C::SendAck{2, 262144}, R"({"t":"send_ack","transfer":2,"bytes":262144})"},
      {C::SendDone{2, true, "saved"},
       R"({"t":"send_done","transfer":2,"ok":true,"message":"saved"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encode(row.value), row.body);
    auto back = DesktopCommand::decode(row.body);
    ASSERT_TRUE(back.ok()) << row.body << ": " << back.error().text();
    EXPECT_EQ(*back, row.value) << row.body;
  }
}

TEST(DesktopCommand, AcceptsOtherForms) {
  const struct {
    std::string body;
    DesktopCommand want;
  } rows[] = {
      {R"({"seq":7,"t":"frame_ack"})", C::FrameAck{7}},
      {R"(["frame_ack",7])", C::FrameAck{7}},
      {R"(["keyframe"])", C::Keyframe{}},
      {R"({"t":"keyframe","x":1})", C::Keyframe{}},
      {R"({"t":"frame_ack","seq":1,"note":[1,{"k":null}]})", C::FrameAck{1}},
      {R"({"t":"frame_ack","seq":18446744073709551615})", C::FrameAck{UINT64_MAX}},
      {"{\"t\":\"accept_sends\"} \n", C::AcceptSends{}},
      {R"({"t":"upload_start","transfer":5,"dir":null,"name":"a","size":1})",
       C::UploadStart{5, {}, "a", 1}},
      {R"({"t":"upload_start","transfer":5,"dir":"","name":"a","size":1})",
       C::UploadStart{5, "", "a", 1}},
      {R"(["upload_start",5,null,"a",1])", C::UploadStart{5, {}, "a", 1}},
      {R"({"t":"input","event":{"x":5,"k":"mouse_move","y":7}})", C::Input{I::MouseMove{5, 7}}},
      {R"({"t":"input","event":{"k":0,"x":1,"y":2}})", C::Input{I::MouseMove{1, 2}}},
      {R"({"t":"input","event":{"k":1,"button":"left","down":true}})",
       C::Input{I::MouseButton{MouseButton::Left, true}}},
      {R"(["input",["wheel",0,-120]])", C::Input{I::Wheel{0, -120}}},
      {R"(["input",["key",65,true]])", C::Input{I::Key{65, true}}},
      {R"({"t":"input","event":{"k":"key","vk":65,"down":true,"extra":[1,{"a":2}]}})",
       C::Input{I::Key{65, true}}},
      {R"({"t":"input","event":{"k":"key","vk":0,"down":true}})", C::Input{I::Key{0, true}}},
      {R"({"t":"input","event":{"k":"key","vk":65535,"down":true}})",
       C::Input{I::Key{65535, true}}},
      {R"({"t":"input","event":{"k":"mouse_move","x":-1,"y":0}})", C::Input{I::MouseMove{-1, 0}}},
      {R"({"t":"input","event":{"k":"wheel","dx":0,"dy":120,"extra":true}})",
       C::Input{I::Wheel{0, 120}}},
      {R"({"t":"input","event":{"k":"mouse_button","button":{"left":null},"down":true}})",
       C::Input{I::MouseButton{MouseButton::Left, true}}},
      {R"({"t":"input","event":{"k":"mouse_button","button":{"left":{}},"down":true}})",
       C::Input{I::MouseButton{MouseButton::Left, true}}},
      {R"({"t":"input","event":{"k":"mouse_button","button":{"back":null},"down":false}})",
       C::Input{I::MouseButton{MouseButton::Back, false}}},
      {R"({"t":"fs","req_id":1,"req":{"op":"roots","path":"x"}})", C::Fs{1, R::Roots{}}},
      {R"({"t":"fs","req_id":1,"req":["roots"]})", C::Fs{1, R::Roots{}}},
      {R"({"t":"fs","req_id":1,"req":{"op":4,"from":"a","to":"b"}})",
       C::Fs{1, R::Rename{"a", "b"}}},
      {R"({"t":"fs","req_id":1,"req":{"op":"list","path":""}})", C::Fs{1, R::List{""}}},
      {R"({"t":"fs","req_id":1,"req":[5,"x"]})", C::Fs{1, R::Delete{"x"}}},
  };
  for (const auto& row : rows) {
    auto got = DesktopCommand::decode(row.body);
    ASSERT_TRUE(got.ok()) << row.body << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.body;
  }
}

TEST(DesktopCommand, RefusesWithExactTexts) {
  const std::string tags =
      "one of `input`, `frame_ack`, `keyframe`, `select_monitor`, `clipboard`, `ctrl_alt_del`, "
      "`fs`, `upload_start`, `upload_end`, `download`, `cancel_transfer`, `accept_sends`, "
      "`send_ack`, `send_done`";
  const std::string buttons = "one of `left`, `right`, `middle`, `back`, `forward`";
  auto button = [](std::string b) {
    return R"({"t":"input","event":{"k":"mouse_button","button":)" + b + R"(,"down":true}})";
  };
  auto key = [](std::string vk) {
    return R"({"t":"input","event":{"k":"key","vk":)" + vk + R"(,"down":true}})";
  };
  const struct {
    std::string body;
    std::string text;
  } rows[] = {
      // First stage.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null",
       "invalid type: null, expected internally tagged enum DesktopCommand at line 1 column 4"},
      {R"({"t":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 6"},
      {R"({"t":"Keyframe"})",
       "unknown variant `Keyframe`, expected " + tags + " at line 1 column 15"},
      {R"({"t":"keyframe"},)", "trailing characters at line 1 column 17"},
      {R"({"t":"keyframe"}{"t":"keyframe"})", "trailing characters at line 1 column 17"},
      {R"({"t":"frame_ack","seq":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      // Second stage.
      {R"({"t":"frame_ack"})", "missing field `seq`"},
      {R"({"t":"frame_ack","seq":1,"seq":2})", "duplicate field `seq`"},
      {R"({"t":"frame_ack","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"frame_ack","seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"select_monitor","index":"1"})", "invalid type: string \"1\", expected usize"},
      {R"({"t":"send_done","transfer":2,"ok":1,"message":"saved"})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["keyframe",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["frame_ack"])",
       "invalid length 0, expected struct variant DesktopCommand::FrameAck with 1 element"},
      {R"(["upload_start",5])",
       "invalid length 1, expected struct variant DesktopCommand::UploadStart with 4 elements"},
      {R"(["upload_start",5,"a",1])", "invalid type: integer `1`, expected a string"},
      {R"(["upload_start",5,null,"a"])",
       "invalid length 3, expected struct variant DesktopCommand::UploadStart with 4 elements"},
      {R"(["send_done",1,true,"m",2])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"t":"input"})", "missing field `event`"},
      // InputEvent.
      {R"({"t":"input","event":{"k":5}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"t":"input","event":{"k":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"input","event":{"k":"0","x":5,"y":7}})",
       "unknown variant `0`, expected one of `mouse_move`, `mouse_button`, `wheel`, `key`, `text`"},
      {R"({"t":"input","event":{"x":5}})", "missing field `k`"},
      {R"({"t":"input","event":7})",
       "invalid type: integer `7`, expected internally tagged enum InputEvent"},
      {R"(["input",["wheel",0]])",
       "invalid length 1, expected struct variant InputEvent::Wheel with 2 elements"},
      {R"(["input",["wheel",0,1,2]])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["input",["key",65]])",
       "invalid length 1, expected struct variant InputEvent::Key with 2 elements"},
      {R"(["input",["text"]])",
       "invalid length 0, expected struct variant InputEvent::Text with 1 element"},
      {R"({"t":"input","event":{"k":"text","text":"a","text":"b"}})", "duplicate field `text`"},
      {R"({"t":"input","event":{"k":"text","k":"text","text":"a"}})", "duplicate field `k`"},
      {R"({"t":"input","event":{"k":"wheel","dx":1}})", "missing field `dy`"},
      {R"({"t":"input","event":{"k":"wheel"}})", "missing field `dx`"},
      {key("70000"), "invalid value: integer `70000`, expected u16"},
      {key("65536"), "invalid value: integer `65536`, expected u16"},
      {key("-1"), "invalid value: integer `-1`, expected u16"},
      {key("65.0"), "invalid type: floating point `65.0`, expected u16"},
      {R"({"t":"input","event":{"k":"mouse_move","x":2147483648,"y":0}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"input","event":{"k":"mouse_move","x":-2147483649,"y":0}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"t":"input","event":{"k":"mouse_move","x":1.0,"y":0}})",
       "invalid type: floating point `1.0`, expected i32"},
      // MouseButton.
      {button(R"("Left")"), "unknown variant `Left`, expected " + buttons},
      {button("0"), "invalid type: integer `0`, expected string or map"},
      {button("null"), "invalid type: null, expected string or map"},
      {button("[\"left\"]"), "invalid type: sequence, expected string or map"},
      {button("{}"), "invalid value: map, expected map with a single key"},
      {button(R"({"back":null,"left":null})"),
       "invalid value: map, expected map with a single key"},
      {button(R"({"back":1})"), "invalid type: integer `1`, expected unit"},
      {button(R"({"back":[]})"), "invalid type: sequence, expected unit"},
      {button(R"({"back":{"a":null}})"), "invalid type: map, expected unit"},
      {button(R"({"Back":1})"), "unknown variant `Back`, expected " + buttons},
      // FsRequest.
      {R"({"t":"fs","req_id":1,"req":{"op":6}})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"t":"fs","req_id":1,"req":{"op":"Rename","from":"a","to":"b"}})",
       "unknown variant `Rename`, expected one of `roots`, `list`, `walk`, `mkdir`, `rename`, "
       "`delete`"},
      {R"({"t":"fs","req_id":1,"req":{"op":"rename","from":"a"}})", "missing field `to`"},
      {R"({"t":"fs","req_id":1,"req":{"op":"list","path":7}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"t":"fs","req_id":1,"req":["roots","x"]})",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"fs","req_id":1,"req":["rename","a"]})",
       "invalid length 1, expected struct variant FsRequest::Rename with 2 elements"},
      {R"({"t":"fs","req_id":1,"req":["mkdir"]})",
       "invalid length 0, expected struct variant FsRequest::Mkdir with 1 element"},
      {R"({"t":"fs","req_id":1,"req":{"path":"x"}})", "missing field `op`"},
      {R"({"t":"fs","req_id":1,"req":true})",
       "invalid type: boolean `true`, expected internally tagged enum FsRequest"},
      {R"({"t":"fs","req_id":1,"req":{"op":null}})",
       "invalid type: null, expected variant identifier"},
  };
  for (const auto& row : rows) {
    auto got = DesktopCommand::decode(row.body);
    ASSERT_FALSE(got.ok()) << row.body;
    EXPECT_EQ(got.error().text(), row.text) << row.body;
  }
}

// Nesting counts across both stages: here the levels sit inside the nested event.
TEST(DesktopCommand, NestingLimitIs127LevelsAcrossTheWholeMessage) {
  auto nested = [](int levels) {  // message object + event object + the rest in arrays
    return R"({"t":"input","event":{"k":"key","vk":1,"down":true,"x":)" +
           std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  auto ok = DesktopCommand::decode(nested(127));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, (DesktopCommand{C::Input{I::Key{1, true}}}));
  auto deep = DesktopCommand::decode(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(deep.error().pos.has_value());
}
