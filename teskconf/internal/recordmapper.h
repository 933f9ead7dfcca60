// recordmapper: fills a record from the elements, attributes and character
// data of a document, by the rule tables of xmldecode.h. Internal to
// teskconf.
//
// It is handed the events of a well-formed document in order (the adapter
// over the XML parser does that, after the document guard has let each one
// through) and knows nothing of the parser: names and attributes come as the
// parser gives them, NUL-terminated, attributes as name, value, ..., null.
//
// What it decides: the root's name and namespace, which rule each name
// matches (by the namespace prefixes declared on the open elements, kept in
// a NamespaceScope), the text of the elements that take theirs, each
// integer's syntax, and the bytes the record takes (from the DecodeBudget). A fault
// stops the parse through the ParseSite; the names that it takes nothing
// from go to UnknownNames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sysio/result.h"
#include "teskconf/internal/namespacescope.h"
#include "teskconf/internal/parsesite.h"
#include "teskconf/internal/xmldecode.h"
#include "teskconf/teskconf.h"

namespace tesk::xmldecode {

// Parses a signed 64-bit decimal: XML white space around it is dropped, an
// empty value is 0, then an optional sign and at least one digit 0-9. The
// error's text is the reason, to follow the value: "is not a decimal integer"
// (EINVAL), "is out of the signed 64-bit range" (ERANGE).
[[nodiscard]] sysio::Result<std::int64_t> ParseInteger(std::string_view value);

class RecordMapper {
 public:
  // The root element must be named `rootName` (or have a declared prefix and
  // that local name); its namespace and local name go to `rootOut`.
  RecordMapper(std::string_view rootName, const ElementShape& rootShape, void* record,
               XMLName& rootOut, ParseSite& site, UnknownNames& unknown, DecodeBudget& budget);

  // Before the first event: lists expect `capacityHint` entries (see
  // ChildRule).
  void Begin(std::size_t capacityHint) { capacityHint_ = capacityHint; }

  void StartElement(const char* name, const char** attributes);
  void EndElement();
  // Character data of the innermost element; only while TakesText().
  void Text(std::string_view text) { text_.append(text); }

  // Whether the innermost open element takes its character data.
  [[nodiscard]] bool TakesText() const {
    return skipDepth_ == 0 && !frames_.empty() && frames_.back().shape->text.locate != nullptr;
  }
  // The root element has ended: nothing after it is looked at.
  [[nodiscard]] bool RootEnded() const { return rootEnded_; }

 private:
  // One open element that is being decoded.
  struct Frame {
    const ElementShape* shape;
    void* record;
    std::string_view name;
    // Only when the shape takes the element's text: where that text starts
    // in text_, and the byte offset of the start tag, for a fault found at
    // the end tag.
    std::size_t textFrom = 0;
    std::int64_t start = -1;
    std::size_t scopeMark = 0;  // the namespace scope before this element
  };

  void StartRoot(const char* name, const char** attributes);
  void Skip(const char* name, const char** attributes);
  // `declared`: the element's own prefix declarations are in the scope already.
  void Push(const ElementShape& shape, void* record, std::string_view name, const char** attributes,
            std::size_t scopeMark, bool declared);
  // Records the prefix declarations among `attributes`; false once the
  // bound on declarations has stopped the parse.
  bool Declare(const char** attributes);
  bool Declare(const char* prefix, const char* uri);
  // The rule that `name`, whose only colon is `colon`, matches by its local
  // part, or null: only a name whose prefix is declared (or is "xml") has
  // one.
  template <class Rule>
  const Rule* FindByPrefix(std::span<const Rule> rules, const char* name, const char* colon) const;
  // `attribute` is empty when the value is the element's own text.
  void Store(const Slot& slot, void* record, std::string_view value, const Frame& element,
             std::string_view attribute);
  void RecordFull();

  std::string_view rootName_;
  const ElementShape& rootShape_;
  void* record_;
  XMLName& rootOut_;
  ParseSite& site_;
  UnknownNames& unknown_;
  std::size_t capacityHint_ = 0;
  DecodeBudget& budget_;
  NamespaceScope scope_{kMaxPrefixDeclarations};
  std::vector<Frame> frames_;
  int skipDepth_ = 0;  // > 0 while inside an element that no rule names
  // The text of the open elements that take theirs, innermost last: each
  // such frame owns the part from its textFrom on.
  std::string text_;
  bool rootEnded_ = false;
};

}  // namespace tesk::xmldecode
