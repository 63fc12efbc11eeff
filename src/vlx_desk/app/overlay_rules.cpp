#include "vlx_desk/app/overlay_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "vlx_desk/app/texts.h"

namespace vlx_desk::app {

using namespace std::chrono_literals;

namespace {
// An instant in the future (a clock that went backwards) counts as recent.
bool within(Clock::time_point at, Clock::time_point now, Clock::duration span) { return now < at || now - at < span; }
}  // namespace

std::optional<Toast> choose_toast(bool approvals_waiting, const std::optional<ToastFacts>& a, Clock::time_point now) {
  if (approvals_waiting || !a) return std::nullopt;
  if (!a->decided) return Toast{{"", a->name, " is connecting"}, Tone::Amber};
  if (!within(a->at, now, 12s)) return std::nullopt;
  if (!a->accepted) return Toast{{"", a->name, " was refused"}, Tone::Red};
  if (a->control) return Toast{{"", a->name, " is now controlling this computer"}, Tone::Green};
  return Toast{{"", a->name, " connected"}, Tone::Green};
}

bool overlay_up(bool approvals_waiting, const std::optional<ToastFacts>& attempt, Clock::time_point now) {
  return approvals_waiting || choose_toast(false, attempt, now).has_value();
}

std::string request_header(size_t waiting) {
  if (waiting <= 1) return "INCOMING REQUEST";
  return "INCOMING REQUEST · 1 OF " + std::to_string(waiting);
}

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string request_line(const std::string& purpose_label, const std::string& action_label) {
  return "wants to " + lower(purpose_label) + ": " + lower(action_label);
}

std::string items_header(const std::vector<vl_proto::auth::TransferSummary>& items) {
  uint64_t sum = 0;
  for (const auto& i : items) sum = add_saturating(sum, i.size);
  return std::to_string(items.size()) + " item(s) · " + size_text(sum);
}

SendOffer send_offer(bool can_send, bool ending) {
  if (can_send) return SendOffer::Menu;
  return ending ? SendOffer::None : SendOffer::CantSend;
}

std::string banner_link(const std::vector<PushRow>& rows, bool list_open) {
  if (rows.empty()) return {};
  if (list_open) return "Hide";
  size_t active = 0, ok = 0;
  uint64_t size = 0, done = 0;
  for (const auto& r : rows) {
    if (running(r.state)) {
      ++active;
      size = add_saturating(size, r.size);
      done = add_saturating(done, r.done);
    }
    ok += r.state == PushState::Done;
  }
  if (active > 0) {
    // done × 100 could overflow for huge files; divide first when it would.
    const uint64_t pct = size == 0 ? 0
                         : done <= UINT64_MAX / 100 ? done * 100 / size
                                                   : done / (size / 100 == 0 ? 1 : size / 100);
    return "Sending " + std::to_string(active) + " · " + std::to_string(pct) + "%";
  }
  if (ok == rows.size()) return "Sent " + std::to_string(ok);
  return "Sent " + std::to_string(ok) + " · " + std::to_string(rows.size() - ok) + " not sent";
}

BannerList banner_list(const std::vector<PushRow>& rows) {
  BannerList l;
  l.shown = std::min(rows.size(), BANNER_LIST_ROWS);
  if (rows.size() > l.shown) l.more = "and " + std::to_string(rows.size() - l.shown) + " more";
  l.clear_finished = std::any_of(rows.begin(), rows.end(), [](const PushRow& r) { return !running(r.state); });
  return l;
}

std::string elapsed_text(Clock::duration d) {
  const auto s = d < Clock::duration::zero() ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return buf;
}

BannerLine banner_line(const std::string& name, const std::string& detail, float room, float gap,
                       const Measure& bold, const Measure& muted) {
  const NamedLine who{"", name, " is controlling this computer"};
  const float whole = bold(who.text());
  if (whole + gap + muted(detail) <= room) return {who.text(), detail};
  // The name shortened to make room for the detail, but kept recognisable.
  const std::string least = shown(name, BANNER_NAME_CHARS);
  const float least_w = bold(least + who.after);
  const float for_who = std::min(whole, std::max(room - gap - muted(detail), least_w));
  BannerLine line;
  line.who = fit(who, for_who, bold);
  const float left = room - bold(line.who) - gap;
  if (left > muted("…")) line.detail = fit(detail, left, muted);
  if (line.detail == "…") line.detail.clear();
  if (line.detail.empty()) line.who = fit(who, room, bold);
  return line;
}

Arrivals select_arrivals(const std::vector<ArrivalFacts>& rows, Clock::time_point now,
                         std::optional<Clock::time_point> cleared) {
  constexpr Clock::duration KEPT = 10s;
  Arrivals out;
  // Each received row spans from its start to 10 s after its end (now for
  // one still arriving; a finish later than now, the clock gone backwards,
  // counts as now); the run is the chain of spans that reaches past now.
  struct Span {
    Clock::time_point from, to;
    size_t row;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!r.received) continue;
    if (r.state == ArrivalState::InProgress) {
      out.arriving.push_back(r);
      spans.push_back({std::min(r.started.value_or(now), now), now + KEPT, i});
    } else if (r.finished) {
      const auto end = std::min(*r.finished, now);
      spans.push_back({std::min(r.started.value_or(end), end), end + KEPT, i});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.to > b.to; });
  std::vector<bool> in_run(rows.size(), false);
  Clock::time_point reach = now;
  for (const auto& s : spans) {
    if (!(s.to > reach)) break;
    reach = std::min(reach, s.from);
    in_run[s.row] = true;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!in_run[i] || r.state == ArrivalState::InProgress || r.resumed) continue;
    if (cleared && !(*r.finished > *cleared)) continue;
    if (r.state == ArrivalState::Verified) {
      out.verified.push_back(r);
      if (!out.newest_verified || *r.finished > *out.newest_verified) out.newest_verified = r.finished;
    } else {
      out.other.push_back(r);
    }
  }
  return out;
}

ArrivingText arriving_text(const std::vector<ArrivalFacts>& arriving) {
  ArrivingText t;
  t.header = arriving.size() == 1 ? NamedLine{"Receiving ", arriving[0].name, ""}
                                  : NamedLine{"Receiving " + std::to_string(arriving.size()) + " files", "", ""};
  uint64_t done = 0, total = 0, rate = 0;
  for (const auto& r : arriving) {
    done = add_saturating(done, std::min(r.done, r.total));
    total = add_saturating(total, r.total);
    rate = add_saturating(rate, r.rate);
  }
  t.fraction = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
  t.sizes = size_text(done) + " of " + size_text(total);
  if (rate != 0) t.sizes += " · " + size_text(rate) + "/s";
  return t;
}

ArrivedText arrived_text(const std::vector<ArrivalFacts>& verified, const std::vector<ArrivalFacts>& other) {
  ArrivedText t;
  const size_t v = verified.size(), o = other.size();
  if (o == 0) {
    t.header = v == 1 ? NamedLine{"Received ", verified[0].name, ""}
                      : NamedLine{"Received " + std::to_string(v) + " files", "", ""};
    t.tone = Tone::Green;
  } else if (v == 0) {
    t.header = o == 1 ? NamedLine{"", other[0].name, " didn't arrive"}
                      : NamedLine{std::to_string(o) + " files didn't arrive", "", ""};
    t.tone = Tone::Red;
  } else {
    t.header = NamedLine{"Received " + std::to_string(v) + " files, " + std::to_string(o) + " didn't arrive", "", ""};
    t.tone = Tone::Amber;
  }
  if (o == 1)
    t.detail = other[0].state == ArrivalState::Interrupted
                   ? "The connection dropped. It carries on from where it stopped when they send it again."
                   : other[0].message;
  if (v >= 1) {
    uint64_t sum = 0;
    for (const auto& r : verified) sum = add_saturating(sum, std::max(r.done, r.total));
    t.saved = size_text(sum) + " · checked and saved";
  }
  return t;
}

}  // namespace vlx_desk::app
