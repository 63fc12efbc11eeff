#include "vl_remote/follower.h"

namespace vl_remote {

bool DesktopFollower::follow() {
  std::optional<std::string> name;
  if (!source_->open(name)) return false;
  if (name && name_ && *name == *name_) {
    source_->close_opened();
    return false;
  }
  if (!source_->attach()) return false;
  bool moved = name_.has_value();
  name_ = std::move(name);
  return moved;
}

}  // namespace vl_remote
