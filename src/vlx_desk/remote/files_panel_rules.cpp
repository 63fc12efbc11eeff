#include "vlx_desk/remote/files_panel_rules.h"

#include <algorithm>

#include "vlx_desk/text.h"

namespace vlx_desk::files_panel {

void auto_open(FilesPanel& panel, const std::vector<FileTransfer>& rows) {
  const auto n = static_cast<uint64_t>(std::count_if(rows.begin(), rows.end(), [](auto& r) { return !r.outgoing; }));
  if (n > panel.seen_incoming) panel.open = true;
  panel.seen_incoming = n;
}

size_t unfinished_count(const std::vector<FileTransfer>& rows) {
  return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](auto& r) { return unfinished(r); }));
}

RowView row_view(const FileTransfer& r) {
  using K = RowState::Kind;
  RowView v;
  v.name = shown(r.name);
  if (!r.outgoing) {
    v.arrow = "↓";
    v.arrow_tone = Tone::Green;
  }
  v.cancel = unfinished(r);
  switch (r.state.kind) {
    case K::Waiting:
    case K::Active:
      v.progress = r.size == 0 ? 0.0f : static_cast<float>(std::min(1.0, double(r.done) / double(r.size)));
      if (r.state.kind == K::Waiting) {
        v.status = "Waiting…";
      } else {
        v.status = size_text(r.done) + " of " + size_text(r.size);
      }
      v.status_tone = Tone::Muted;
      break;
    case K::Done:
      v.status_tone = Tone::Green;
      if (!r.outgoing) {
        v.status = "Received · " + size_text(r.size);
        if (r.state.text) v.show = std::filesystem::path(*r.state.text);
      } else if (r.state.text && *r.state.text != r.name) {
        v.status = "Delivered as " + shown(*r.state.text);
      } else {
        v.status = "Delivered · " + size_text(r.size);
      }
      break;
    case K::Failed:
      v.status = shown(r.state.text.value_or(""));
      v.status_tone = Tone::Red;
      break;
    case K::Cancelled:
      v.status = "Cancelled";
      v.status_tone = Tone::Hint;
      break;
  }
  return v;
}

TransfersHeading transfers_heading(const std::vector<FileTransfer>& rows) {
  TransfersHeading h;
  const size_t open = unfinished_count(rows);
  if (open > 0) h.in_progress = std::to_string(open) + " in progress";
  h.clear_finished = open < rows.size();
  return h;
}

void clear_finished(std::vector<FileTransfer>& rows) {
  std::erase_if(rows, [](const FileTransfer& r) { return !unfinished(r); });
}

std::string privacy_text(bool host_sends) {
  if (host_sends)
    return "For their privacy, you can't open their folders. Ask them to click Send files in the Vorlan bar at the top "
           "of their screen; what they send is saved here.";
  return "For their privacy, you can't open their folders. Their Vorlan is too old to send you files; ask them to "
         "update it.";
}

}  // namespace vlx_desk::files_panel
