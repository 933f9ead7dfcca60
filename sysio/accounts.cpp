#include "sysio/accounts.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "sysio/internal/mutex.h"
#include "sysio/internal/thread_annotations.h"
#include "sysio/io.h"

namespace sysio {
namespace {

constexpr std::size_t kMaxNameBytes = 64;

// Names by uid, sorted by uid, one entry per uid.
using Names = std::vector<std::pair<uid_t, std::string>>;

// Every table of names ever loaded, kept alive to the end of the process, so
// that a reader never sees one freed under it.
struct Loaded {
  internal::Mutex mu;
  std::vector<std::unique_ptr<const Names>> tables TESK_GUARDED_BY(mu);
};

Loaded& AllLoaded() {
  static auto* loaded = new Loaded;  // never destroyed: usable until the end
  return *loaded;
}

// The names in use, or null: one of AllLoaded()'s tables.
std::atomic<const Names*> gNames{nullptr};

bool IsShowableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain && !(c == '$' && i + 1 == name.size())) return false;
  }
  return true;
}

// The uid of the field `text`: decimal digits only, within uid_t, and not the
// (uid_t)-1 that means "no uid" to the system.
std::optional<uid_t> ParseUid(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (error != std::errc() || end != text.data() + text.size() || uid == static_cast<uid_t>(-1))
    return {};
  return uid;
}

Names Parse(std::string_view text) {
  Names names;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::size_t nameEnd = line.find(':');
    if (nameEnd == std::string_view::npos) continue;
    const std::size_t passwordEnd = line.find(':', nameEnd + 1);
    if (passwordEnd == std::string_view::npos) continue;
    const std::size_t uidEnd = line.find(':', passwordEnd + 1);
    if (uidEnd == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, nameEnd);
    const std::optional<uid_t> uid =
        ParseUid(line.substr(passwordEnd + 1, uidEnd - passwordEnd - 1));
    if (!uid || !IsShowableName(name)) continue;
    names.emplace_back(*uid, std::string(name));
  }
  // The first line for a uid names it.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              names.end());
  return names;
}

}  // namespace

Result<void> LoadAccountNames(const char* path) {
  Result<Opened> opened = OpenAndStat(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return opened.error();
  if (!S_ISREG(opened->status.st_mode)) return Error{EINVAL, "not a regular file"};
  std::string text;
  if (Result<void> read = ReadAll(opened->fd.get(), text,
                                  {.maxBytes = kAccountFileBound, .deadline = std::nullopt});
      !read)
    return read.error();
  auto names = std::make_unique<const Names>(Parse(text));
  Loaded& loaded = AllLoaded();
  const internal::MutexLock<internal::Mutex> lock(loaded.mu);
  gNames.store(names.get(), std::memory_order_release);
  loaded.tables.push_back(std::move(names));
  return {};
}

void ForgetAccountNames() {
  gNames.store(nullptr, std::memory_order_release);
}

std::optional<std::string> AccountName(uid_t uid) {
  const Names* names = gNames.load(std::memory_order_acquire);
  if (names == nullptr) return std::nullopt;
  const auto found =
      std::lower_bound(names->begin(), names->end(), uid,
                       [](const auto& entry, uid_t key) { return entry.first < key; });
  if (found == names->end() || found->first != uid) return std::nullopt;
  return found->second;
}

std::string AccountText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (std::optional<std::string> name = AccountName(uid)) return *name + " (" + text + ")";
  return text;
}

}  // namespace sysio
