#include "vlx_desk/app/view.h"

#include <algorithm>
#include <cmath>

namespace vlx_desk::app {

using namespace theme;

StatusView status_of(bool id_known, bool agent_error, const std::optional<RelayState>& relay,
                     std::string_view relay_setting) {
  if (agent_error) return {"Offline", RED, "Not accepting connections"};
  if (!id_known) return {"Starting…", AMBER, "Opening network port"};
  if (!relay) {
    if (!trim(relay_setting).empty()) return {"Connecting…", AMBER, "Contacting the connection server"};
    return {"Ready", GREEN, "Local network only"};
  }
  if (relay->reachable) return {"Online", GREEN, "Reachable from any network"};
  return {"Local network only", AMBER, "Can't reach the connection server"};
}

size_t in_progress(const std::vector<Transfer>& rows) {
  return size_t(std::count_if(rows.begin(), rows.end(),
                              [](const Transfer& t) { return t.state.kind == TransferState::InProgress; }));
}

PauseNote pause_note(Event::Pause where, bool last_chunk) {
  switch (where) {
    case Event::Pause::Running: return PauseNote::None;
    // The send's own word that its pause holds it wins over the count.
    case Event::Pause::Paused: return PauseNote::Paused;
    case Event::Pause::Pausing: break;
  }
  return last_chunk ? PauseNote::Finishing : PauseNote::Pausing;
}

std::string_view pause_text(PauseNote note) {
  switch (note) {
    case PauseNote::None: break;
    case PauseNote::Pausing: return PAUSING_TEXT;
    case PauseNote::Paused: return PAUSED_TEXT;
    case PauseNote::Finishing: return FINISHING_TEXT;
  }
  return {};
}

RowLook row_look(const Transfer& row) {
  switch (row.state.kind) {
    case TransferState::InProgress: {
      // No pause can hold it any more, and nothing is left to send.
      if (row.stage == Event::Stage::Checking)
        return {"IN PROGRESS", ACCENT, true, {{std::string(CHECKING_TEXT), ACCENT}}};
      if (row.stage == Event::Stage::Awaiting)
        return {"IN PROGRESS", ACCENT, true, {{std::string(AWAITING_TEXT), ACCENT}}};
      const PauseNote note = pause_note(row.pause, past_pauses(row.stage));
      const std::string text(pause_text(note));
      switch (note) {
        case PauseNote::None: break;
        case PauseNote::Pausing: return {"IN PROGRESS", ACCENT, true, {{text, AMBER}}};
        case PauseNote::Paused: return {"PAUSED", AMBER, true, {{text, AMBER}}};
        // Nothing waits: the send is in progress, in its colour.
        case PauseNote::Finishing: return {"IN PROGRESS", ACCENT, true, {{text, ACCENT}}};
      }
      return {"IN PROGRESS", ACCENT, true, {}};
    }
    case TransferState::Interrupted: {
      if (row.resumed) return {"RESUMED", HINT, true, {}};
      RowLook l{"PAUSED", AMBER, true, {{"Connection dropped — connect again to resume from here", AMBER}}};
      if (!row.state.message.empty()) l.lines.push_back({shown(row.state.message, 300), AMBER});
      return l;
    }
    case TransferState::Verified: return {"VERIFIED", GREEN, false, {}};
    case TransferState::Failed: return {"FAILED", RED, row.size_known, {{shown(row.state.message, 300), RED}}};
  }
  return {"", MUTED, true, {}};
}

Arrow row_arrow(const Transfer& row) {
  if (!row.direction_known) return Arrow::None;
  return row.received ? Arrow::Down : Arrow::Up;
}

RowFacts row_facts(const Transfer& row, Clock::time_point now) {
  RowFacts f;
  f.received = row.received;
  f.direction_known = row.direction_known;
  f.size_known = row.size_known;
  f.verified = row.state.kind == TransferState::Verified;
  f.in_progress = row.state.kind == TransferState::InProgress;
  f.done = row.done;
  f.total = row.total;
  // A send held by its pause, or waiting on its partner's check or answer,
  // moves nothing: no speed, and no time left that the wait could make a lie of.
  const bool waits = row.stage == Event::Stage::Checking || row.stage == Event::Stage::Awaiting;
  f.rate = row.pause == Event::Pause::Paused || waits ? 0 : recent_rate(row.recent, now);
  f.digest = row.blake3 ? &*row.blake3 : nullptr;
  return f;
}

Column column_of(float available) {
  Column c;
  c.width = std::min(available - 56.f, 860.f);
  c.margin = std::max((available - c.width) / 2.f, 0.f);
  return c;
}

std::optional<float> scroll_to_show(float scroll, float max_scroll, Span view, Span strip) {
  const float top = strip.top - STRIP_MARGIN, bottom = strip.bottom + STRIP_MARGIN;
  float delta = 0;
  if (top < view.top || bottom - top > view.bottom - view.top) {
    delta = top - view.top;
  } else if (bottom > view.bottom) {
    delta = bottom - view.bottom;
  }
  // The page's range can be a frame behind a card that just grew; the next
  // frame asks again, so nothing here asks for a scroll the page refuses.
  const float want = std::clamp(scroll + delta, 0.f, std::max(max_scroll, 0.f));
  if (std::fabs(want - scroll) < 0.5f) return std::nullopt;
  return want;
}

double repaint_interval(bool busy, const std::vector<Transfer>& rows) {
  return busy || in_progress(rows) > 0 ? 0.1 : 0.7;
}

bool copied_active(const Copied& copied, std::string_view label, Clock::time_point now) {
  if (!copied || copied->first != label) return false;
  const float secs = std::chrono::duration<float>(now - copied->second).count();
  return secs < std::chrono::duration<float>(COPIED_FEEDBACK).count();
}

CredentialView id_credential(const std::optional<std::string>& id_text, const Copied& copied, Clock::time_point now) {
  return CredentialView{"Your ID", "ID", copied_active(copied, "ID", now), id_text, id_text, 30, ACCENT};
}

CredentialView password_credential(const std::optional<std::string>& password, bool id_known, const Copied& copied,
                                   Clock::time_point now) {
  CredentialView v{"Password", "Password", copied_active(copied, "Password", now), std::nullopt, std::nullopt, 18,
                   TEXT};
  if (password) {
    v.value = v.display = *password;
    v.size = 30;
  } else if (id_known) {
    v.display = "Unattended";
  }
  return v;
}

std::string clipboard_text(const CredentialView& c) {
  std::string out = c.value.value_or("");
  if (c.short_label == "ID") std::erase(out, ' ');
  return out;
}

bool relay_save_enabled(std::string_view field, std::string_view saved) { return trim(field) != trim(saved); }

std::optional<std::pair<std::string, Rgba>> relay_notice(const std::optional<RelayState>& relay,
                                                         std::string_view saved) {
  if (!relay) {
    if (trim(saved).empty())
      return std::pair{std::string("No server set: only computers on this network can connect to each other."), AMBER};
    return std::nullopt;
  }
  if (relay->reachable)
    return std::pair{"Online through " + relay->server +
                         ". Anyone with your ID and password can reach this computer from any network.",
                     GREEN};
  std::string err = relay->error ? " (" + *relay->error + ")" : "";
  return std::pair{"Cannot reach " + relay->server + err +
                       ". Only computers on this network can connect. Retrying automatically.",
                   AMBER};
}

}  // namespace vlx_desk::app
