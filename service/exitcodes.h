#pragma once

// A start that no restart can mend ends with a code of its own, listed in the unit's
// RestartPreventExitStatus=: systemd stops at the first failure instead of repeating it,
// and "systemctl status" shows the code beside the reason sent as STATUS= (systemd's
// journal line names it as in sysexits.h). Every other failed start ends with 1 and is
// tried again.
namespace taxvault::exitcode {

// EX_CONFIG: the ini is missing or unreadable, or gives no device id.
inline constexpr int badConfiguration = 78;
// EX_DATAERR: a database that the start refuses.
inline constexpr int refusedDatabase = 65;

} // namespace taxvault::exitcode
