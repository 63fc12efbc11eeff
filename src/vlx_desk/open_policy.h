#pragma once
// The open policy: whether a file received from a partner may be handed to
// the program the desktop associates with it. A security rule rather than a
// drawing one, so it stands beside the shell that does the opening; the
// windows ask it before they hand a received file to be opened.
#include <filesystem>

namespace vlx_desk {

// How "Open" treats a received file. Content that could run (an execute
// bit, a launcher, a script or a program by name or by its first bytes) is
// only shown in its folder; anything else opens in its associated program.
enum class OpenWay { Open, Reveal };
OpenWay open_way(const std::filesystem::path& file);

}  // namespace vlx_desk
