// namespacescope: the namespace prefixes declared on the open elements, each
// found in constant time however many are in force. Internal to teskconf.
//
//   const std::size_t mark = scope.Mark();       // an element opens
//   if (!scope.Declare("o", "urn:o")) ...         // its xmlns:o="urn:o"
//   scope.Find("o");                              // "urn:o"
//   scope.DropTo(mark);                           // the element ends
//
// A declaration hides an outer one of the same prefix until its element
// ends; an empty namespace takes the prefix back (xmlns:o="").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesk::xmldecode {

class NamespaceScope {
 public:
  // At most `maxDeclarations` are in force at once.
  explicit NamespaceScope(std::size_t maxDeclarations) : max_(maxDeclarations) {}

  // Declares `prefix` as `uri`; false, declaring nothing, when the bound is
  // reached.
  [[nodiscard]] bool Declare(std::string_view prefix, std::string_view uri);
  // What DropTo takes the scope back to.
  [[nodiscard]] std::size_t Mark() const { return declarations_.size(); }
  // Drops the declarations made since `mark`, uncovering what they hid.
  void DropTo(std::size_t mark);
  // The namespace that `prefix` stands for; null when it is not declared or
  // its innermost declaration takes it back.
  [[nodiscard]] const std::string* Find(std::string_view prefix) const;
  [[nodiscard]] std::size_t size() const { return declarations_.size(); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Declaration {
    std::string prefix;
    std::string uri;
    std::size_t hidden;  // the declaration of the same prefix that this one hides, or kNone
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::size_t max_;
  std::vector<Declaration> declarations_;  // innermost last
  // The last prefix found and what it stands for: a document uses a few
  // prefixes over and over. Forgotten whenever a declaration comes or goes.
  mutable std::string lastPrefix_;
  mutable const std::string* lastFound_ = nullptr;
  mutable bool cached_ = false;
  // Each prefix ever declared -> its innermost declaration, or kNone.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> innermost_;
};

}  // namespace tesk::xmldecode
