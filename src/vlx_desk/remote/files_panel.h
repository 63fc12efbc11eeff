#pragma once
// The files panel's transfer row, drawn by the session window's panel and by
// the main window's controlled banner alike.
#include <cstdint>
#include <optional>

#include "vlx_desk/remote/files_panel_rules.h"
#include "vlx_desk/shell.h"

namespace vlx_desk::files_panel {
// One transfer row at the cursor, as wide as the space left on the line; a
// click on its Cancel writes the row's id into `cancel`. Without a shell a
// received file gets no Show.
void transfer_row(const FileTransfer& row, std::optional<uint64_t>& cancel, Shell* shell);
}  // namespace vlx_desk::files_panel
