/*
 * Keeps the declarations in force as a stack, with a map from each prefix to the index of its
 * innermost one; a declaration remembers the index it hid, so that DropTo can restore it while
 * unwinding from the top.
 */
#include "teskconf/namespacescope.h"

namespace tesk::xmldecode {

bool NamespaceScope::Declare(std::string_view prefix, std::string_view uri) {
  if (declarations_.size() >= max_) return false;
  cached_ = false;
  const auto [it, inserted] = innermost_.try_emplace(std::string(prefix), declarations_.size());
  std::size_t hidden = kNone;
  if (!inserted) {
    hidden = it->second;
    it->second = declarations_.size();
  }
  declarations_.push_back({std::string(prefix), std::string(uri), hidden});
  return true;
}

void NamespaceScope::DropTo(std::size_t mark) {
  if (declarations_.size() > mark) cached_ = false;
  while (declarations_.size() > mark) {
    const Declaration& last = declarations_.back();
    if (last.hidden == kNone) {
      innermost_.erase(innermost_.find(last.prefix));
    } else {
      innermost_.find(last.prefix)->second = last.hidden;
    }
    // Popped last, as `last` refers to this entry.
    declarations_.pop_back();
  }
}

const std::string* NamespaceScope::Find(std::string_view prefix) const {
  if (innermost_.empty()) return nullptr;
  if (cached_ && prefix == lastPrefix_) return lastFound_;
  const auto it = innermost_.find(prefix);
  const std::string* found = nullptr;
  // A prefix declared with an empty URI gives null like an undeclared one, yet its entry still
  // hides the outer declaration.
  if (it != innermost_.end() && !declarations_[it->second].uri.empty()) {
    found = &declarations_[it->second].uri;
  }
  lastPrefix_.assign(prefix);
  lastFound_ = found;
  cached_ = true;
  return found;
}

}  // namespace tesk::xmldecode
