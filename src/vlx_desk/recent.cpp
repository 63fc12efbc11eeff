#include "vlx_desk/recent.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "vl_core/files.h"
#include "vl_core/json.h"
#include "vlx_desk/settings.h"
#include "vlx_desk/text.h"

namespace vlx_desk {

namespace json = vl_core::json;

std::string id_digits(std::string_view text) {
  std::string d;
  for (char c : text)
    if (c >= '0' && c <= '9') d.push_back(c);
  return d;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

json::JResult<RecentPartner> read_partner(json::Value& v) {
  static constexpr std::array<json::Field, 4> FIELDS = {
      json::Field{"id"}, json::Field{"name", json::Presence::NullWhenAbsent},
      json::Field{"addr", json::Presence::NullWhenAbsent}, json::Field{"last_used"}};
  RecentPartner p;
  auto opt_text = [](json::Value& x) { return json::read_optional<std::string>(x, [](json::Value& y) {
                                         return json::read_string(y);
                                       }); };
  VL_TRY_STATUS(json::read_record(std::move(v), FIELDS, "struct RecentPartner", "struct RecentPartner with 4 elements",
                                  [&](size_t i, json::Value& x) -> json::JStatus {
                                    switch (i) {
                                      case 0: return json::assign(p.id, json::read_string(x));
                                      case 1: return json::assign(p.name, opt_text(x));
                                      case 2: return json::assign(p.addr, opt_text(x));
                                      default: return json::assign(p.last_used, json::read_u64(x));
                                    }
                                  }));
  return p;
}

}  // namespace

Recent Recent::load(const std::filesystem::path& settings_path) {
  Recent r;
  r.path = beside(settings_path, "recent-partners.json");
  auto bytes = vl_core::files::read_whole(r.path);
  if (!bytes) return r;
  auto v = json::parse(*bytes);
  if (!v || v->kind() != json::Value::Kind::Array) return r;
  // One bad element costs only itself: the rest survive the next save.
  for (auto& e : v->as_array()) {
    if (auto p = read_partner(e)) r.partners.push_back(std::move(p).value());
  }
  return r;
}

std::string Recent::to_json() const {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_array();
  for (const auto& p : partners) {
    w.begin_object().member("id", p.id);
    w.key("name");
    if (p.name) w.string(*p.name); else w.null();
    w.key("addr");
    if (p.addr) w.string(*p.addr); else w.null();
    w.member_u("last_used", p.last_used).end_object();
  }
  w.end_array();
  return out;
}

std::optional<std::string> Recent::save() const {
  if (path.has_parent_path()) {
    if (auto ec = vl_core::files::create_private_dirs(path.parent_path())) return ec.message();
  }
  if (auto ec = vl_core::files::replace_private(path, to_json())) return ec.message();
  return std::nullopt;
}

void Recent::forget(std::string_view id) {
  const auto d = id_digits(id);
  std::erase_if(partners, [&](const RecentPartner& p) { return id_digits(p.id) == d; });
}

std::vector<RecentPartner> Recent::matching(std::string_view text) const {
  const auto digits = id_digits(text);
  const auto query = lower(trim(text));
  std::vector<RecentPartner> out;
  for (const auto& p : partners) {
    const bool hit = query.empty() || (!digits.empty() && id_digits(p.id).find(digits) != std::string::npos) ||
                     (p.name && lower(*p.name).find(query) != std::string::npos);
    if (hit) out.push_back(p);
  }
  return out;
}

void Recent::remember(std::string id, std::optional<std::string> found_name, std::optional<std::string> addr,
                      uint64_t now_unix) {
  const auto d = id_digits(id);
  std::optional<RecentPartner> old;
  auto it = std::find_if(partners.begin(), partners.end(), [&](const RecentPartner& p) { return id_digits(p.id) == d; });
  if (it != partners.end()) {
    old = std::move(*it);
    partners.erase(it);
  }
  RecentPartner fresh;
  fresh.id = std::move(id);
  fresh.name = found_name ? std::move(found_name) : (old ? old->name : std::nullopt);
  fresh.addr = addr ? std::move(addr) : (old ? old->addr : std::nullopt);
  fresh.last_used = now_unix;
  partners.insert(partners.begin(), std::move(fresh));
  if (partners.size() > MAX_RECENT) partners.resize(MAX_RECENT);
}

}  // namespace vlx_desk
