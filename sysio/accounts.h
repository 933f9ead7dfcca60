// accounts: the names of the local accounts, for the reports that name an
// owner.
//
//   sysio::LoadAccountNames();   // once, early in a program that reports owners
//   sysio::AccountText(997);     // "telephony (uid 997)", or "uid 997"
//
// The names come from the local account file alone, read here with a bound,
// never through the name service switch, which may load modules, ask the
// network and wait: neither a start nor a report may depend on that. A program
// that never loads the names shows the uid alone, so that only a program that
// chose to read the file at its start ever does; looking a name up reads no
// file. Loading is for a program's start, before it forks; the names loaded
// are kept for the life of the process, and lookups are safe from any thread
// and in a forked child (they read memory only).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "sysio/result.h"

namespace sysio {

// The local account file.
inline constexpr const char* kAccountFile = "/etc/passwd";

// The most bytes of the account file that are read; a larger file loads no
// names.
inline constexpr std::size_t kAccountFileBound = 8u << 20;

// Reads the names of the accounts in `path` (lines "name:password:uid:..."),
// which must be a regular file of at most kAccountFileBound bytes, opened
// without following a final link and without waiting. The first line for a
// uid names it, as the system's own lookup does. A name of other bytes than
// letters, digits, '.', '_' and '-' (a trailing '$' allowed), or longer than
// 64 bytes, names nothing: a name is shown in one-line reports as it is.
// Lines that do not parse are passed over. On success the names replace those
// loaded before; on failure (the file's error) the names loaded before stay.
[[nodiscard]] Result<void> LoadAccountNames(const char* path = kAccountFile);

// Forgets the names loaded: AccountText shows uids alone again.
void ForgetAccountNames();

// The name of the account `uid`, when names were loaded and one names it.
[[nodiscard]] std::optional<std::string> AccountName(uid_t uid);

// How a report names the account `uid`: "telephony (uid 997)" when its name
// is known, "uid 997" otherwise.
[[nodiscard]] std::string AccountText(uid_t uid);

}  // namespace sysio
