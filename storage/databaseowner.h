#pragma once

#include <QString>

#include <optional>

namespace taxvault {

// Who may change the database files. The running service owns them: it holds
// its data folder locked from before its start-up checks until the process
// ends. The engineer's tool is a guest; it asks the same lock, so that it knows
// the service runs by what the service holds, and while it holds the folder
// itself no service starts under it.
class DatabaseOwner
{
public:
    // The service: holds `folder` until the process ends, waiting up to
    // `waitMs` for a tool to let it go. The finding when another program holds
    // it; nothing also when the folder cannot be opened, which the open of the
    // database then reports.
    static std::optional<QString> holdForService(const QString& folder, int waitMs);
    // The tool: whether a running service holds `folder`. When none does, the
    // tool holds it until it ends.
    static bool serviceHolds(const QString& folder);
};

} // namespace taxvault
