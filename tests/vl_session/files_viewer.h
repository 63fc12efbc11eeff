#pragma once
// A small viewer for file tests: it uploads with the same outbound machinery
// the real viewer uses (acknowledgements, final answers), receives files the
// host pushes, and keeps every event the host sent.
#include <map>
#include <set>

#include "desktop_peer.h"
#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_session/files/outbound.h"

namespace vl_test {

namespace files = vl_session::files;
namespace stream = vl_session::stream;

struct ViewerBoard {
  std::mutex mu;
  files::Rows rows;
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f(rows);
  }
};

struct Pushed {
  std::string name;
  uint64_t size = 0;
  vl_core::crypto::Blake3 hasher;
  uint64_t got = 0;
  std::optional<std::string> end_hash;
};

struct FileViewer {
  struct Done {
    uint64_t id;
    files::SendResult r;
  };
  struct Ended {};
  struct Chunk {
    uint64_t id;
    std::vector<uint8_t> data;
  };
  using Item = std::variant<Ev, Done, Ended, Chunk, remote::FrameUpdate>;

  vl_core::async::Queue<Item> inbox;
  stream::MsgSender tx;
  std::shared_ptr<ViewerBoard> board = std::make_shared<ViewerBoard>();
  std::optional<files::Outbound<ViewerBoard>> out;
  std::map<uint64_t, Ev::UploadDone> upload_done;
  std::map<uint64_t, Pushed> pushed;
  std::vector<Ev> events;
  std::vector<remote::FrameUpdate> frames;  // tiles dropped; acknowledged as they come
  bool answer_pushes = true;  // answer each SendEnd with SendDone at once
  std::optional<stream::WriterHandle> writer_done;

  explicit FileViewer(const asio::any_io_executor& ex) : inbox(vl_core::async::Queue<Item>::unbounded(ex)) {}

  // Takes over the viewer's halves of `run`.
  void attach(const asio::any_io_executor& ex, Viewer& v) {
    auto wq = stream::WriterQueue::make(ex);
    tx = wq.tx;
    writer_done.emplace(stream::spawn_writer(ex, std::move(v.writer), std::move(wq.rx), wq.load));
    out.emplace(board, files::UPLOAD_WIRE, tx, std::make_shared<std::atomic<bool>>(false),
                [q = inbox](uint64_t id, files::SendResult r) mutable { q.try_send(Done{id, std::move(r)}); });
    vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, vl_core::async::Queue<Item> q,
                                 stream::MsgSender tx) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await stream::read_msg(*r);
        if (!m.ok() || !m->has_value()) break;
        auto& msg = **m;
        if (msg.kind == stream::KIND_CHUNK) {
          auto c = remote::decode_file_chunk(msg.body);
          if (c.ok()) q.try_send(Chunk{c->transfer, std::vector<uint8_t>(c->data.begin(), c->data.end())});
          continue;
        }
        if (msg.kind == stream::KIND_FRAME) {
          auto f = remote::FrameUpdate::decode(msg.body);
          if (f.ok()) {
            tx.send(vl_session::stream::json_msg(Cmd(Cmd::FrameAck{f->seq})));
            f->tiles.clear();
            q.try_send(std::move(*f));
          }
          continue;
        }
        if (msg.kind != stream::KIND_JSON) continue;
        auto e = Ev::decode(std::string_view(reinterpret_cast<const char*>(msg.body.data()), msg.body.size()));
        if (e.ok()) q.try_send(std::move(*e));
      }
      q.try_send(Ended{});
    }(std::move(v.reader), inbox, tx));
  }

  void cmd(const Cmd& c) { tx.send(vl_session::stream::json_msg(c)); }

  void upload(uint64_t id, const std::filesystem::path& p, const std::string& name) {
    files::add_row(*board, files::FileTransfer{files::RowState::waiting(), name, id, 0, 0, true});
    out->enqueue(files::SendJob{p, name, id});
    out->pump();
  }

  // Handles what arrives until `until` holds or nothing comes for `quiet`.
  asio::awaitable<bool> run_until(std::function<bool()> until, std::chrono::milliseconds quiet = 10000ms) {
    auto silent = std::chrono::milliseconds(0);
    while (!until()) {
      // Short waits, so a condition that changes without a message is seen
      // too; what is already queued is taken without a timer.
      vl_core::Result<std::optional<Item>, vl_core::async::TimedOut> r = inbox.try_receive();
      if (!*r) r = co_await inbox.receive_within(20ms);
      if (!r.ok()) {
        silent += 20ms;
        if (silent >= quiet) co_return until();
        continue;
      }
      silent = 0ms;
      if (!*r) co_return until();
      Item& item = **r;
      if (auto* d = std::get_if<Done>(&item)) {
        out->finish(d->id, std::move(d->r));
        continue;
      }
      if (std::holds_alternative<Ended>(item)) co_return until();
      if (auto* f = std::get_if<remote::FrameUpdate>(&item)) {
        frames.push_back(std::move(*f));
        continue;
      }
      if (auto* c = std::get_if<Chunk>(&item)) {
        auto& p = pushed[c->id];
        p.hasher.update(c->data);
        p.got += c->data.size();
        // Acknowledged every 256 KiB, as a viewer does.
        if (p.got / 262144 != (p.got - c->data.size()) / 262144 || p.got == p.size)
          cmd(Cmd::SendAck{c->id, p.got});
        continue;
      }
      Ev& e = std::get<Ev>(item);
      events.push_back(e);
      if (auto* a = std::get_if<Ev::UploadAck>(&e.v)) out->acknowledge(a->transfer, a->bytes);
      if (auto* d = std::get_if<Ev::UploadDone>(&e.v)) {
        upload_done[d->transfer] = *d;
        out->release(d->transfer);
        out->pump();
      }
      if (auto* s = std::get_if<Ev::SendStart>(&e.v)) {
        pushed[s->transfer].name = s->name;
        pushed[s->transfer].size = s->size;
      }
      if (auto* s = std::get_if<Ev::SendEnd>(&e.v)) {
        auto& p = pushed[s->transfer];
        p.end_hash = s->blake3;
        if (answer_pushes) answer(s->transfer);
      }
    }
    co_return true;
  }

  void answer(uint64_t transfer) {
    auto& p = pushed[transfer];
    const bool ok = p.end_hash && vl_core::hex_encode(p.hasher.finalize()) == *p.end_hash;
    cmd(Cmd::SendDone{transfer, ok, ok ? "saved" : "damaged"});
  }
  size_t count_events(size_t index) const {
    size_t n = 0;
    for (const auto& e : events) n += e.v.index() == index;
    return n;
  }
};

}  // namespace vl_test
