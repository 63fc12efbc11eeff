// A session's sink that types the text it is given and is killed as soon as
// the text is typed, the way a host ends that is stopped: it never gives
// back the keycodes it lent.
#include <signal.h>

#include <string>

#include "vl_remote/input.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto made = vl_remote::input::platform();
  if (!made.ok()) return 2;
  auto sink = std::move(made).value();
  sink->apply(vl_proto::remote::InputEvent::Text{std::string(argv[1])}, 0, 0);
  raise(SIGKILL);
  return 3;
}
