// Walks a folder as the unprivileged user "nobody" and tells how the walk
// ended by its exit status. Usage: connect_walk_child FOLDER REFUSAL, where
// REFUSAL is the error text of a refused walk.
// 0: refused with REFUSAL, 1: listed, 2: failed otherwise, 3: still privileged.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "vl_session/connect/upload_queue.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const struct passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  // Root lists every folder, so root gives itself up for good first.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) return 3;
  if (::setuid(0) == 0) return 3;
  auto r = vl_session::connect::collect_paths({argv[1]});
  if (r.ok()) return 1;
  return r.error().full_text() == argv[2] ? 0 : 2;
}
