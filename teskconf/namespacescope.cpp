#include "teskconf/namespacescope.h"

namespace tesk::xmldecode {

bool NamespaceScope::Declare(std::string_view prefix, std::string_view uri) {
  if (declarations_.size() >= max_) return false;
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
  while (declarations_.size() > mark) {
    const Declaration& last = declarations_.back();
    if (last.hidden == kNone) {
      innermost_.erase(innermost_.find(last.prefix));
    } else {
      innermost_.find(last.prefix)->second = last.hidden;
    }
    declarations_.pop_back();
  }
}

const std::string* NamespaceScope::Find(std::string_view prefix) const {
  if (innermost_.empty()) return nullptr;
  const auto it = innermost_.find(prefix);
  if (it == innermost_.end()) return nullptr;
  const std::string& uri = declarations_[it->second].uri;
  return uri.empty() ? nullptr : &uri;
}

}  // namespace tesk::xmldecode
