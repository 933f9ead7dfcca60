// xmlentities: the entities that a document's DTD declares, and whether the
// entity references in a piece of text can all be resolved inside the
// document. Internal to teskconf.
//
// The XML parser drops a reference to an entity that was never declared
// from an attribute value without a word once the DTD refers to parameter
// entities or to anything outside the document, and it leaves a parameter
// entity that it cannot read out of an entity value (documentguard.h,
// [lenient references] and [cut values]). Only then does the document guard
// hand the texts that may carry such a reference to Resolve, so that a value
// never silently loses part of its text; elsewhere the parser refuses an
// undeclared reference itself.
//
// The table only records what the parser reports: the first declaration of
// a name wins, as in the parser, and declarations that the parser does not
// process are never recorded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesk::xmldecode {

// Shared with the decoder, so that both read XML and show a value alike.
//
// XML's white space: space, tab, CR, LF.
[[nodiscard]] constexpr bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Whether `name` is one of the five entities that XML itself declares (lt,
// gt, amp, apos, quot).
[[nodiscard]] bool IsPredefinedEntity(std::string_view name);
// A value as an error text shows it: quoted, control characters escaped so
// that the report stays on one line, and cut after 64 bytes so that a huge
// value cannot flood it.
[[nodiscard]] std::string Quote(std::string_view value);

// A reference that cannot be resolved inside the document, and why, in the
// words of an error text (after the quoted entity name).
struct Unresolved {
  std::string entity;
  std::string why;
};

class EntityTable {
 public:
  // A general entity: `text` is its replacement text, or null for an entity
  // whose text is an outside file (`systemId`) or that is unparsed
  // (`unparsed`). `declaredInParameterText`: the declaration came from the
  // text of a parameter entity, so its value may have referred to other
  // parameter entities (see NoteValueReferences).
  void DeclareGeneral(std::string_view name, const char* text, std::size_t length,
                      std::string_view systemId, bool unparsed, bool declaredInParameterText);
  // A parameter entity: `text` is its replacement text, or null for one whose
  // text is an outside file. Its text is only ever declarations, so one whose
  // value lost text is not refused where it is referenced: what it lacks are
  // declarations that the parser does not use after it anyway (see
  // LastDeclarationLostText).
  void DeclareParameter(std::string_view name, const char* text, std::size_t length,
                        bool declaredInParameterText);

  // The name of a general entity that stands for the outside file
  // `systemId`, or null when none does.
  [[nodiscard]] const std::string* NameOfOutsideFile(std::string_view systemId) const;
  // Whether the last entity declared lost part of its value to a parameter
  // entity that is not read; a parser that does not read every file uses no
  // declaration after that, unless the document is standalone.
  [[nodiscard]] bool LastDeclarationLostText() const { return lastLostText_; }
  // Whether any general entity declared so far lost part of its value.
  [[nodiscard]] bool AnyLostText() const { return anyLostText_; }

  // The first reference in `text` (markup or an attribute value) that cannot
  // be resolved inside the document: one to an entity that is not declared,
  // or to one whose value lost text, also through the entities that `text`
  // refers to, at any depth. Comments, processing instructions and CDATA
  // sections hold no references. `reasonForUndeclared` gives the `why` of an
  // entity that is not declared. Each entity is looked through once; the
  // work is linear in the size of all entity texts, and an entity that
  // refers to itself is left for the parser to refuse.
  [[nodiscard]] std::optional<Unresolved> Resolve(
      std::string_view text,
      const std::function<std::string(std::string_view)>& reasonForUndeclared);

 private:
  struct General {
    enum class Kind { kText, kOutside, kUnparsed } kind = Kind::kText;
    enum class State { kUnchecked, kChecking, kResolved } state = State::kUnchecked;
    std::string text;      // kText: the replacement text
    std::string systemId;  // kOutside
    // Non-empty when the value lost the text of a parameter entity: why.
    std::string lostText;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_map<std::string, General, Hash, std::equal_to<>>;

  // Records which parameter entities the values of the entities declared in
  // the parameter entity text `text` refer to.
  void NoteValueReferences(std::string_view text);
  // Why the value of entity `name` ("%name" for a parameter entity), just
  // declared in a parameter entity's text, lost part of its text; empty when
  // it did not.
  std::string LostText(std::string_view name) const;

  Names general_;
  // Parameter entities: whether each has a text that the table holds.
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> parameter_;
  // Entity name ("%name" for a parameter entity) -> the parameter entities
  // that its value refers to, in any declaration of it inside a parameter
  // entity's text.
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> valueReferences_;
  bool lastLostText_ = false;
  bool anyLostText_ = false;
};

}  // namespace tesk::xmldecode
