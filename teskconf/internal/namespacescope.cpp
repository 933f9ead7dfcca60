#include "teskconf/internal/namespacescope.h"

namespace tesk::xmldecode {

bool NamespaceScope::Declare(std::string_view prefix, std::string_view uri) {
  if (declarations_.size() >= max_) return false;
  cached_ = false;
  auto it = innermost_.find(prefix);
  if (it == innermost_.end()) it = innermost_.emplace(std::string(prefix), kNone).first;
  declarations_.push_back({std::string(prefix), std::string(uri), it->second});
  it->second = declarations_.size() - 1;
  return true;
}

// A prefix keeps its entry once its last declaration has gone (as kNone):
// elements that declare the same prefixes over and over then cost no entry
// of their own. The distinct prefixes are distinct attribute names, which
// the document guard bounds.
void NamespaceScope::DropTo(std::size_t mark) {
  if (declarations_.size() > mark) cached_ = false;
  while (declarations_.size() > mark) {
    const Declaration& last = declarations_.back();
    innermost_.find(last.prefix)->second = last.hidden;
    declarations_.pop_back();
  }
}

const std::string* NamespaceScope::Find(std::string_view prefix) const {
  if (declarations_.empty()) return nullptr;
  if (cached_ && prefix == lastPrefix_) return lastFound_;
  const auto it = innermost_.find(prefix);
  const std::string* found = nullptr;
  if (it != innermost_.end() && it->second != kNone && !declarations_[it->second].uri.empty()) {
    found = &declarations_[it->second].uri;
  }
  lastPrefix_.assign(prefix);
  lastFound_ = found;
  cached_ = true;
  return found;
}

}  // namespace tesk::xmldecode
