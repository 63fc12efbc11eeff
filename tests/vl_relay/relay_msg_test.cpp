#include <gtest/gtest.h>

#include <string>

#include <functional>
#include <optional>

#include "vl_proto/auth.h"
#include "vl_proto/control.h"
#include "vl_relay/relay_msg.h"

using vl_relay::RelayMsg;

namespace {

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

RelayMsg decode_ok(const std::string& s) {
  auto r = RelayMsg::decode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : RelayMsg{RelayMsg::Ping{}};
}

std::string decode_err(const std::string& s) {
  auto r = RelayMsg::decode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  EXPECT_FALSE(r.ok()) << s;
  return r.ok() ? "" : r.error().display();
}

}  // namespace

TEST(RelayMsg, WrittenFormRoundTripsAndDebugForm) {
  struct Case {
    RelayMsg msg;
    std::string json;
    std::string debug;
  };
  const Case cases[] = {
      {{RelayMsg::Register{987654321, 1}}, R"({"t":"register","id":987654321,"version":1})",
       "Register { id: 987654321, version: 1 }"},
      {{RelayMsg::Registered{}}, R"({"t":"registered"})", "Registered"},
      {{RelayMsg::Incoming{"a\"b"}}, R"({"t":"incoming","token":"a\"b"})", R"(Incoming { token: "a\"b" })"},
      {{RelayMsg::Accept{"k"}}, R"({"t":"accept","token":"k"})", R"(Accept { token: "k" })"},
      {{RelayMsg::Connect{5, 1}}, R"({"t":"connect","id":5,"version":1})", "Connect { id: 5, version: 1 }"},
      {{RelayMsg::Ready{}}, R"({"t":"ready"})", "Ready"},
      {{RelayMsg::Error{"no\n"}}, R"({"t":"error","message":"no\n"})", R"(Error { message: "no\n" })"},
      {{RelayMsg::Ping{}}, R"({"t":"ping"})", "Ping"},
      {{RelayMsg::Pong{}}, R"({"t":"pong"})", "Pong"},
  };
  for (const auto& c : cases) {
    auto bytes = c.msg.encode();
    ASSERT_TRUE(bytes.ok());
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ(bytes->at(0) | bytes->at(1) << 8 | bytes->at(2) << 16 | bytes->at(3) << 24,
              static_cast<int>(c.json.size()));
    EXPECT_EQ(text(std::span(*bytes).subspan(4)), c.json);
    auto back = decode_ok(c.json);
    EXPECT_EQ(back.encode().value(), *bytes);
    EXPECT_EQ(c.msg.debug(), c.debug);
  }
}

TEST(RelayMsg, ReaderRules) {
  // Extra keys ignored, tag anywhere, unit variants ignore everything else, array form.
  EXPECT_EQ(decode_ok(R"({"token":"x","extra":[1,{}],"t":"incoming"})").get<RelayMsg::Incoming>()->token, "x");
  EXPECT_TRUE(decode_ok(R"( {"t":"pong","id":"anything"} )").is<RelayMsg::Pong>());
  EXPECT_EQ(decode_ok(R"(["connect",7,1])").get<RelayMsg::Connect>()->id, 7u);

  EXPECT_EQ(decode_err(""), "malformed frame: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_err(R"({"t":"hello"})"),
            "malformed frame: unknown variant `hello`, expected one of `register`, `registered`, "
            "`incoming`, `accept`, `connect`, `ready`, `error`, `ping`, `pong` at line 1 column 12");
  EXPECT_EQ(decode_err(R"({"t":"register","id":1})"), "malformed frame: missing field `version`");
  EXPECT_EQ(decode_err(R"({"t":"register","id":4294967296,"version":1})"),
            "malformed frame: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode_err(R"({"t":"accept","token":"a","token":"b"})"), "malformed frame: duplicate field `token`");
  EXPECT_EQ(decode_err(R"({"t":"ping"} {})"), "malformed frame: trailing characters at line 1 column 14");
}

TEST(RelayMsg, BodyLimit) {
  const std::string shell = R"({"t":"error","message":""})";
  auto at = RelayMsg{RelayMsg::Error{std::string(4096 - shell.size(), 'x')}}.encode();
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->size(), 4u + 4096u);
  auto over = RelayMsg{RelayMsg::Error{std::string(4097 - shell.size(), 'x')}}.encode();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "control message of 4097 bytes exceeds the 4194304 byte limit");
}

// Relay, control and authentication messages are read by one set of rules:
// 128 levels of nesting (the message's own object counted) pass, 129 fail.
TEST(RelayMsg, NestingLimitIsTheControlReaders) {
  using Decode = std::function<std::optional<std::string>(std::span<const uint8_t>)>;
  auto error_of = [](auto r) -> std::optional<std::string> {
    if (r.ok()) return std::nullopt;
    return r.error().display();
  };
  struct Reader {
    const char* name;
    std::string head;
    Decode decode;
  };
  const Reader readers[] = {
      {"relay", R"({"t":"ping","x":)", [&](auto b) { return error_of(RelayMsg::decode(b)); }},
      {"control", R"({"t":"job_complete","files":1,"bytes":2,"x":)",
       [&](auto b) { return error_of(vl_proto::control::Control::decode(b)); }},
      {"auth", R"({"t":"response","accepted":false,"message":"m","x":)",
       [&](auto b) { return error_of(vl_proto::auth::Auth::decode(b)); }},
  };
  for (const auto& r : readers) {
    for (int levels : {127, 128, 129}) {
      const int inner = levels - 1;
      const std::string text = r.head + std::string(inner, '[') + std::string(inner, ']') + "}";
      auto err = r.decode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (levels <= 128) {
        EXPECT_FALSE(err) << r.name << " " << levels << ": " << err.value_or("");
      } else {
        EXPECT_EQ(err.value_or(""), "malformed frame: recursion limit exceeded at line 1 column " +
                                        std::to_string(r.head.size() + inner))
            << r.name;
      }
    }
  }
}
