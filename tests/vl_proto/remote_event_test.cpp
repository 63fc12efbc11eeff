#include <gtest/gtest.h>

#include "vl_proto/remote/messages.h"

using namespace vl_proto::remote;

namespace {

const std::string PRIVACY =
    "For privacy, Vorlan doesn't show this computer's folders to the other side. Ask the person "
    "there to send you the file.";

std::string encode(const DesktopEvent& e) {
  std::string out;
  e.encode(out);
  return out;
}

DesktopEvent hello() {
  DesktopEvent::Hello h;
  h.monitors = {{"DISPLAY1", 0, 0, 1920, 1080, true}, {"DISPLAY2", -1280, 0, 1280, 1024, false}};
  h.monitor = 0;
  h.grants = {true, true, true, false, false};
  h.sends_files = true;
  return h;
}

struct Example {
  DesktopEvent value;
  std::string body;
};

const std::vector<Example>& examples() {
  static const std::vector<Example> rows = {
      {hello(),
       R"({"t":"hello","monitors":[{"name":"DISPLAY1","x":0,"y":0,"width":1920,"height":1080,"primary":true},{"name":"DISPLAY2","x":-1280,"y":0,"width":1280,"height":1024,"primary":false}],"monitor":0,"grants":{"screen_view":true,"input":true,"file_upload":true,"file_download":false,"file_delete":false},"sends_files":true})"},
      {DesktopEvent::Clipboard{"first line\nsecond line"},
       R"({"t":"clipboard","text":"first line\nsecond line"})"},
      {DesktopEvent::Notice{"Ctrl+Alt+Del can only be sent when Vorlan runs as a service on the "
                            "remote computer."},
       R"({"t":"notice","message":"Ctrl+Alt+Del can only be sent when Vorlan runs as a service on the remote computer."})"},
      {DesktopEvent::Fs{7, FsResponse::Error{PRIVACY}},
       R"({"t":"fs","req_id":7,"resp":{"r":"error","message":")" + PRIVACY + R"("}})"},
      {DesktopEvent::Fs{1, FsResponse::Entries{"C:\\Data",
                                               std::nullopt,
                                               {{"a.txt", "C:\\Data\\a.txt", false, 12, {}}}}},
       R"({"t":"fs","req_id":1,"resp":{"r":"entries","path":"C:\\Data","parent":null,"entries":[{"name":"a.txt","path":"C:\\Data\\a.txt","is_dir":false,"size":12}]}})"},
      {DesktopEvent::Fs{
           2,
           FsResponse::Entries{"C:\\Data\\x", "C:\\Data", {{"b", "C:\\Data\\x\\b", true, 0, 99}}}},
       R"({"t":"fs","req_id":2,"resp":{"r":"entries","path":"C:\\Data\\x","parent":"C:\\Data","entries":[{"name":"b","path":"C:\\Data\\x\\b","is_dir":true,"size":0,"modified":99}]}})"},
      {DesktopEvent::Fs{3, FsResponse::Walked{{{"C:\\Data\\a.txt", "a.txt", 12}}, false}},
       R"({"t":"fs","req_id":3,"resp":{"r":"walked","files":[{"path":"C:\\Data\\a.txt","rel_path":"a.txt","size":12}],"truncated":false}})"},
      {DesktopEvent::Fs{4, FsResponse::Done{}}, R"({"t":"fs","req_id":4,"resp":{"r":"done"}})"},
      {DesktopEvent::UploadAck{3, 262144}, R"({"t":"upload_ack","transfer":3,"bytes":262144})"},
      {DesktopEvent::UploadDone{3, true, "saved", "photos/a.jpg"},
       R"({"t":"upload_done","transfer":3,"ok":true,"message":"saved","path":"photos/a.jpg"})"},
      {DesktopEvent::UploadDone{3, false, "this session may not send files to this computer", {}},
       R"({"t":"upload_done","transfer":3,"ok":false,"message":"this session may not send files to this computer"})"},
      {DesktopEvent::DownloadFailed{4, PRIVACY},
       R"({"t":"download_failed","transfer":4,"message":")" + PRIVACY + R"("})"},
      {DesktopEvent::SendStart{9, "report.pdf", 1048576},
       R"({"t":"send_start","transfer":9,"name":"report.pdf","size":1048576})"},
      {DesktopEvent::SendEnd{9, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
       R"({"t":"send_end","transfer":9,"blake3":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})"},
      {DesktopEvent::SendCancel{9}, R"({"t":"send_cancel","transfer":9})"},
      {DesktopEvent::SendCancel{UINT64_MAX},
       R"({"t":"send_cancel","transfer":18446744073709551615})"},
  };
  return rows;
}

}  // namespace

TEST(DesktopEvent, ExamplesRoundTripByteForByte) {
  for (const auto& row : examples()) {
    EXPECT_EQ(encode(row.value), row.body);
    auto back = DesktopEvent::decode(row.body);
    ASSERT_TRUE(back.ok()) << row.body << ": " << back.error().text();
    EXPECT_EQ(*back, row.value) << row.body;
  }
}

// Forms that nothing writes but every reader takes.
TEST(DesktopEvent, AcceptsOtherForms) {
  const DesktopEvent notice = DesktopEvent::Notice{"hi"};
  DesktopEvent::Hello quiet;  // no monitors, nothing granted, sends_files defaulted
  DesktopEvent::Hello array_hello;
  array_hello.monitors = {{"DISPLAY1", 0, 0, 800, 600, true}};
  array_hello.grants = {true, true, false, false, false};
  const std::string no_grants =
      R"("grants":{"screen_view":false,"input":false,"file_upload":false,"file_download":false,"file_delete":false})";
  const struct {
    std::string body;
    DesktopEvent want;
  } rows[] = {
      {R"({"message":"hi","t":"notice"})", notice},
      {R"(["notice","hi"])", notice},
      {R"({"t":"notice","message":"hi","extra":[1,{"a":null}]})", notice},
      {" \t\r\n{\"t\":\"notice\",\"message\":\"hi\"} \r\n\t", notice},
      {R"({"\u0074":"notice","message":"hi"})", notice},
      {R"({"t":"hello","monitors":[],"monitor":0,)" + no_grants + "}", quiet},
      {R"(["hello",[],0,[false,false,false,false,false]])", quiet},
      {R"({"t":"hello","monitors":[["DISPLAY1",0,0,800,600,true]],"monitor":0,"grants":[true,true,false,false,false]})",
       array_hello},
      {R"({"t":"hello","monitors":[{"name":"DISPLAY1","x":0,"y":0,"width":800,"height":600,"primary":true,"seventh":1}],"monitor":0,"grants":{"file_delete":false,"screen_view":true,"input":true,"file_upload":false,"file_download":false,"other":3}})",
       array_hello},
      {R"({"t":"upload_done","transfer":1,"ok":true,"message":"saved"})",
       DesktopEvent::UploadDone{1, true, "saved", {}}},
      {R"({"t":"upload_done","transfer":1,"ok":true,"message":"saved","path":null})",
       DesktopEvent::UploadDone{1, true, "saved", {}}},
      {R"(["upload_done",1,true,"saved"])", DesktopEvent::UploadDone{1, true, "saved", {}}},
      {R"(["upload_done",1,true,"saved","p"])", DesktopEvent::UploadDone{1, true, "saved", "p"}},
      {R"({"t":"fs","req_id":1,"resp":{"r":3,"message":"x"}})",
       DesktopEvent::Fs{1, FsResponse::Error{"x"}}},
      {R"({"t":"fs","req_id":1,"resp":{"message":"x","r":"error"}})",
       DesktopEvent::Fs{1, FsResponse::Error{"x"}}},
      {R"({"t":"fs","req_id":1,"resp":{"r":"done","x":1}})",
       DesktopEvent::Fs{1, FsResponse::Done{}}},
      {R"({"t":"fs","req_id":1,"resp":["done"]})", DesktopEvent::Fs{1, FsResponse::Done{}}},
      {R"({"t":"fs","req_id":1,"resp":{"r":"entries","path":"C:","entries":[]}})",
       DesktopEvent::Fs{1, FsResponse::Entries{"C:", {}, {}}}},
      {R"({"t":"fs","req_id":1,"resp":["entries","C:",null,[["n","p",false,1],{"name":"m","path":"q","is_dir":true,"size":2,"modified":null}]]})",
       DesktopEvent::Fs{
           1, FsResponse::Entries{"C:", {}, {{"n", "p", false, 1, {}}, {"m", "q", true, 2, {}}}}}},
      {R"({"t":"fs","req_id":1,"resp":["walked",[["a","b",3]],true]})",
       DesktopEvent::Fs{1, FsResponse::Walked{{{"a", "b", 3}}, true}}},
      {R"({"t":"upload_ack","transfer":18446744073709551615,"bytes":0})",
       DesktopEvent::UploadAck{UINT64_MAX, 0}},
  };
  for (const auto& row : rows) {
    auto got = DesktopEvent::decode(row.body);
    ASSERT_TRUE(got.ok()) << row.body << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.body;
  }
}

TEST(DesktopEvent, RefusesWithExactTexts) {
  const std::string grants =
      R"("grants":{"screen_view":false,"input":false,"file_upload":false,"file_download":false,"file_delete":false})";
  const std::string tags =
      "one of `hello`, `clipboard`, `notice`, `fs`, `upload_ack`, `upload_done`, "
      "`download_failed`, `send_start`, `send_end`, `send_cancel`";
  const struct {
    std::string body;
    std::string text;
  } rows[] = {
      // First stage: the text and the tag carry their position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null",
       "invalid type: null, expected internally tagged enum DesktopEvent at line 1 column 4"},
      {R"("notice")",
       "invalid type: string \"notice\", expected internally tagged enum DesktopEvent at line 1 "
       "column 8"},
      {R"({"t":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 6"},
      {R"({"t":"Notice","message":"hi"})",
       "unknown variant `Notice`, expected " + tags + " at line 1 column 13"},
      {R"({"message":"hi"})", "missing field `t` at line 1 column 16"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"t":"notice","t":"notice","message":"hi"})", "duplicate field `t` at line 1 column 17"},
      {R"({"t":"notice","message":"hi"}x)", "trailing characters at line 1 column 30"},
      {R"({"t":"notice","message":"hi"}{})", "trailing characters at line 1 column 30"},
      {"{\"t\":\"notice\",\n\"message\":\"hi\"", "EOF while parsing an object at line 2 column 14"},
      {R"(["notice","hi")", "EOF while parsing a list at line 1 column 14"},
      {R"({"t":"notice","message":"hi)", "EOF while parsing a string at line 1 column 27"},
      // Second stage: members and nested records carry none.
      {R"({"t":"notice"})", "missing field `message`"},
      {R"({"t":"notice","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"t":"hello","monitors":[],"monitor":0})", "missing field `grants`"},
      {R"({"t":"hello","monitor":0})", "missing field `monitors`"},
      {R"(["upload_done",1,true])",
       "invalid length 2, expected struct variant DesktopEvent::UploadDone with 4 elements"},
      {R"(["hello",[],0])",
       "invalid length 2, expected struct variant DesktopEvent::Hello with 4 elements"},
      {R"(["send_cancel",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"(["send_start",5,"a",6,7])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["notice"])",
       "invalid length 0, expected struct variant DesktopEvent::Notice with 1 element"},
      {R"({"t":"upload_ack","transfer":-1,"bytes":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"upload_ack","transfer":1.0,"bytes":0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"t":"upload_ack","transfer":"1","bytes":0})",
       "invalid type: string \"1\", expected u64"},
      {R"({"t":"hello","monitors":[],"monitor":-1,)" + grants + "}",
       "invalid value: integer `-1`, expected usize"},
      {R"({"t":"hello","monitors":{},"monitor":0,)" + grants + "}",
       "invalid type: map, expected a sequence"},
      {R"({"t":"hello","monitors":[],"monitor":0,)" + grants + R"(,"sends_files":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"upload_done","transfer":1,"ok":true,"message":"m","path":7})",
       "invalid type: integer `7`, expected a string"},
      // MonitorInfo.
      {R"({"t":"hello","monitors":[{"name":"D","x":0,"y":0,"width":-1,"height":1,"primary":true}],"monitor":0,)" +
           grants + "}",
       "invalid value: integer `-1`, expected u32"},
      {R"({"t":"hello","monitors":[{"name":"D","x":2147483648,"y":0,"width":1,"height":1,"primary":true}],"monitor":0,)" +
           grants + "}",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"hello","monitors":[{"name":"D","x":0,"y":0,"width":1,"height":1,"primary":1}],"monitor":0,)" +
           grants + "}",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"hello","monitors":[{"name":"D","x":0,"y":0,"width":1,"height":1}],"monitor":0,)" +
           grants + "}",
       "missing field `primary`"},
      {R"({"t":"hello","monitors":[{"name":"D","name":"E","x":0,"y":0,"width":1,"height":1,"primary":true}],"monitor":0,)" +
           grants + "}",
       "duplicate field `name`"},
      {R"({"t":"hello","monitors":[["D",0,0,1,1]],"monitor":0,)" + grants + "}",
       "invalid length 5, expected struct MonitorInfo with 6 elements"},
      {R"({"t":"hello","monitors":[["D",0,0,1,1,true,7]],"monitor":0,)" + grants + "}",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"t":"hello","monitors":["D"],"monitor":0,)" + grants + "}",
       "invalid type: string \"D\", expected struct MonitorInfo"},
      // Grants.
      {R"({"t":"hello","monitors":[],"monitor":0,"grants":[true,true]})",
       "invalid length 2, expected struct Grants with 5 elements"},
      {R"({"t":"hello","monitors":[],"monitor":0,"grants":[true,true,true,true,true,true]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"t":"hello","monitors":[],"monitor":0,"grants":{"screen_view":true}})",
       "missing field `input`"},
      {R"({"t":"hello","monitors":[],"monitor":0,"grants":"all"})",
       "invalid type: string \"all\", expected struct Grants"},
      {R"({"t":"hello","monitors":[],"monitor":0,"grants":[1,true,true,true,true]})",
       "invalid type: integer `1`, expected a boolean"},
      // FsResponse and its records.
      {R"({"t":"fs","req_id":1,"resp":{"r":4}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"t":"fs","req_id":1,"resp":{"r":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"fs","req_id":1,"resp":{"r":"nope"}})",
       "unknown variant `nope`, expected one of `entries`, `walked`, `done`, `error`"},
      {R"({"t":"fs","req_id":1,"resp":{"message":"x"}})", "missing field `r`"},
      {R"({"t":"fs","req_id":1,"resp":{"r":"done","r":"done"}})", "duplicate field `r`"},
      {R"({"t":"fs","req_id":1,"resp":[]})", "missing field `r`"},
      {R"({"t":"fs","req_id":1,"resp":"done"})",
       "invalid type: string \"done\", expected internally tagged enum FsResponse"},
      {R"({"t":"fs","req_id":1,"resp":["done",1]})",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"fs","req_id":1,"resp":["entries","C:"]})",
       "invalid length 1, expected struct variant FsResponse::Entries with 3 elements"},
      {R"({"t":"fs","req_id":1,"resp":["walked",[]]})",
       "invalid length 1, expected struct variant FsResponse::Walked with 2 elements"},
      {R"({"t":"fs","req_id":1,"resp":["error"]})",
       "invalid length 0, expected struct variant FsResponse::Error with 1 element"},
      {R"({"t":"fs","req_id":1,"resp":{"r":"entries","entries":[]}})", "missing field `path`"},
      {R"({"t":"fs","req_id":1,"resp":{"r":"entries","path":"C:","parent":null,"parent":null,"entries":[]}})",
       "duplicate field `parent`"},
      {R"({"t":"fs","req_id":1,"resp":["entries","C:",null,[["a","b",false]]]})",
       "invalid length 3, expected struct FsEntry with 5 elements"},
      {R"({"t":"fs","req_id":1,"resp":["entries","C:",null,[["a","b",false,1,2,3]]]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"t":"fs","req_id":1,"resp":["entries","C:",null,[1]]})",
       "invalid type: integer `1`, expected struct FsEntry"},
      {R"({"t":"fs","req_id":1,"resp":["walked",[["a","b"]],false]})",
       "invalid length 2, expected struct WalkedFile with 3 elements"},
      {R"({"t":"fs","req_id":1,"resp":["walked",[null],false]})",
       "invalid type: null, expected struct WalkedFile"},
      {R"({"t":"fs","req_id":1,"resp":["walked",[["a","b",-3]],false]})",
       "invalid value: integer `-3`, expected u64"},
  };
  for (const auto& row : rows) {
    auto got = DesktopEvent::decode(row.body);
    ASSERT_FALSE(got.ok()) << row.body;
    EXPECT_EQ(got.error().text(), row.text) << row.body;
  }
}

TEST(DesktopEvent, NestingLimitIs127Levels) {
  // The message's own object is the first level; the rest sit in an unknown member.
  auto nested = [](int levels) {
    std::string inner = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return R"({"t":"notice","message":"hi","deep":)" + inner + "}";
  };
  auto ok = DesktopEvent::decode(nested(127));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, DesktopEvent{DesktopEvent::Notice{"hi"}});
  auto deep = DesktopEvent::decode(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(deep.error().pos.has_value());
}

TEST(DesktopEvent, LocalTextThatIsNotUtf8IsWrittenLossily) {
  std::string out;
  DesktopEvent{DesktopEvent::SendStart{1, "caf\xE9\xFF.txt", 3}}.encode(out);
  EXPECT_EQ(out,
            "{\"t\":\"send_start\",\"transfer\":1,\"name\":\"caf\xEF\xBF\xBD\xEF\xBF\xBD.txt\","
            "\"size\":3}");
  auto back = DesktopEvent::decode(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<DesktopEvent::SendStart>(back->v).name, "caf\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

TEST(DesktopEvent, WriterEscapesOnlyWhatItMust) {
  std::string out;
  DesktopEvent{DesktopEvent::Clipboard{"q\" b\\ \b\f\n\r\t \x01\x1f \x7f é /"}}.encode(out);
  EXPECT_EQ(out, R"({"t":"clipboard","text":"q\" b\\ \b\f\n\r\t \u0001\u001f )"
                 "\x7f é /\"}");
}
