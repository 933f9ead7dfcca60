// xmldecode: a declarative mapping from XML elements and attributes onto
// record fields, on top of expat. Internal to teskconf.
//
// Each record type gets one table (a RecordShape) that names its attributes,
// its child elements and, optionally, where its own character data goes:
//
//   constexpr AttributeRule kServerAttributes[] = {
//       Attribute<&MyAddr::ServerPort>("port"), ...};
//   constexpr auto kServer = Record<MyAddr>(kServerAttributes, {}, Text<&MyAddr::ServerIP>());
//
//   constexpr ChildRule kVoiceAgentChildren[] = {
//       Repeated<&VoiceAgentConfig::AgentInfo>("AGENT", kAgentInfo),
//       Child<&VoiceAgentConfig::MyAddr>("SERVER", kServer)};
//
// Record<T> checks at compile time that every rule in its tables belongs to T,
// and Child/Repeated check that the sub-table decodes the member's type.
//
// One adapter over expat (xmldecode.cpp) hands each parser event to two
// parts: the document guard (documentguard.h), which decides whether the
// document may be decoded at all and bounds what it costs, and the record
// mapper (recordmapper.h), which fills the record by the tables.
//
// Decoding guarantees:
//  - the document is well-formed XML 1.0; an XML declaration may name only
//    version 1.0 and encoding UTF-8 (any case); the bytes are always read as
//    UTF-8;
//  - the root element must have the expected name; nothing after the root
//    element's end tag is looked at;
//  - elements and attributes are matched by exact name; a name whose prefix
//    is declared on an open element (xmlns:p="..."; "xml" needs none) is
//    matched by its local part, and every other name (an undeclared prefix,
//    more than one colon) as it stands, so that it matches no rule; any
//    element that no rule names (with everything inside it) or attribute is
//    skipped;
//  - text fields get the value exactly as the XML parser delivers it
//    (references resolved, CDATA included, surrounding white space kept);
//  - integer fields get a signed 64-bit decimal with XML white space (space,
//    tab, CR, LF) trimmed around it; an empty value is 0; anything else fails;
//  - nothing outside the document is ever read: an outside DTD or parameter
//    entity is named but never opened, so its declarations are unknown; a
//    reference that only such a file could resolve (to an entity declared
//    nowhere in the document, to an outside general entity, or to one whose
//    value takes text from an unread parameter entity) fails the decoding
//    instead of vanishing from the text, in content and attribute values
//    alike;
//  - what a document may cost is bounded, and each bound fails with a cause
//    that names it (the figures below): nesting, the text that entity
//    references and attribute defaults produce (counted wherever it goes,
//    also where nothing takes it), the document type declaration, the work
//    of expanding entities, the distinct names of elements and of attributes
//    that no rule takes, the namespace declarations in force at once, and
//    the memory that decoding keeps besides the document: the decoded
//    record (its entries, written or produced by entities, and their texts),
//    the parser's own memory and the names kept, in one account.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "teskconf/teskconf.h"
#include "teskerror/teskerror.h"

namespace tesk::xmldecode {

// The bounds on what a document may cost (see above).
inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDepth = 256;  // open elements, the root included
// Text that entity references and attribute defaults produce, in all.
inline constexpr std::size_t kMaxExpandedBytes = 1 * kMiB;
inline constexpr std::size_t kMaxDoctypeBytes = 1 * kMiB;
// Once the parser has processed this many bytes, the bytes of entity texts
// that it processes may come to at most a quarter of the document's own.
inline constexpr std::size_t kExpansionWorkThreshold = 8 * kMiB;
// Distinct names of elements, and of attributes, that no rule takes: the
// parser keeps every distinct name until the end. A configuration has a few
// dozen names.
inline constexpr std::size_t kMaxUnknownElementNames = 4096;
inline constexpr std::size_t kMaxUnknownAttributeNames = 4096;
// Namespace declarations in force at once (on the open elements).
inline constexpr std::size_t kMaxPrefixDeclarations = 1024;
// What decoding keeps besides the document, in one account: the decoded
// record (room for hundreds of thousands of entries in a file that writes
// them out, little for a small file that produces them through entities or
// writes them as empty elements: an entry takes a few hundred bytes,
// `<AGENT/>` eight), the parser's own memory (it copies the values of a
// start tag and keeps every distinct name: a single start tag of two million
// attributes stops here, before any of them reaches the decoder) and the
// names that the guard counts. One account rather than one bound for each, so
// that no document can add up the worst of each: with the document itself,
// decoding takes at most four times the document's size and kDecodeBaseBytes.
inline constexpr std::size_t kDecodeBaseBytes = 32 * kMiB;
inline constexpr std::size_t kDecodeBytesPerDocumentByte = 3;  // "three times" in the cause

// What decoding a document of `documentBytes` may keep besides it.
[[nodiscard]] constexpr std::size_t DecodeLimit(std::size_t documentBytes) {
  return kDecodeBaseBytes + kDecodeBytesPerDocumentByte * documentBytes;
}

// "1 MiB" for a size in whole MiB, "1.5 MiB" for a larger one, else the bytes.
[[nodiscard]] std::string SizeText(std::size_t bytes);

// The cause of a decoding stopped by its budget of `limit` bytes.
[[nodiscard]] std::string BudgetCause(std::size_t limit);

// What decoding keeps besides the document, against its bound
// (DecodeLimit): each entry of the record (the element that becomes it, with
// its children), the room a list holds twice for a moment while it moves to
// a larger one, every text's own allocation, what the parser allocates while
// it parses, and each distinct name that the guard keeps.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t limit = 0) : limit_(limit) {}
  // Takes `bytes`; false, taking nothing, when they do not fit.
  [[nodiscard]] bool Take(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  // Gives back `bytes` taken before (memory that the parser has freed).
  void Give(std::size_t bytes) { used_ -= bytes; }
  [[nodiscard]] bool Fits(std::size_t bytes) const { return bytes <= limit_ - used_; }
  [[nodiscard]] std::size_t Remaining() const { return limit_ - used_; }
  [[nodiscard]] std::size_t used() const { return used_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

enum class ValueKind { kText, kInteger };

// Where a value goes: `locate` turns a pointer to the owning record into a
// pointer to the field (std::string for kText, std::int64_t for kInteger).
struct Slot {
  const void* owner = nullptr;  // type tag of the record `locate` expects
  void* (*locate)(void* record) = nullptr;
  ValueKind kind = ValueKind::kText;
};

struct ElementShape;

struct AttributeRule {
  std::string_view name;
  Slot slot;
};

// `enter` returns the record that the child element decodes into: a member
// of the parent, or a new entry appended to a list member, taken from
// `budget`; null when the budget has no room for the entry. `capacityHint`
// is how many entries a list is expected to get; an empty list makes room
// for that many at once instead of growing entry by entry.
//
// Reading a record back by its tables (recordtext.h): `count` is how many
// elements the rule stands for in `record` (1 for a member, the entries of a
// list), and `entry` the record of the index-th.
struct ChildRule {
  std::string_view name;
  const void* owner;
  void* (*enter)(void* record, std::size_t capacityHint, DecodeBudget& budget);
  const ElementShape* shape;
  bool repeated;
  std::size_t (*count)(const void* record);
  const void* (*entry)(const void* record, std::size_t index);
};

struct ElementShape {
  std::span<const AttributeRule> attributes;
  std::span<const ChildRule> children;
  Slot text;  // the element's own character data; ignored when locate is null
};

// An ElementShape that decodes into a `T`.
template <class T>
struct RecordShape {
  ElementShape element;
};

namespace detail {

template <class T>
inline constexpr char kTypeTag = 0;
template <class T>
constexpr const void* TagOf() {
  return &kTypeTag<T>;
}

template <class M>
struct MemberTraits;
template <class R, class F>
struct MemberTraits<F R::*> {
  using Record = R;
  using Field = F;
};
template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::Record;
template <auto M>
using FieldOf = typename MemberTraits<decltype(M)>::Field;

template <class F>
constexpr ValueKind KindOf() {
  static_assert(std::is_same_v<F, std::string> || std::is_same_v<F, std::int64_t>,
                "a value field is std::string or std::int64_t");
  return std::is_same_v<F, std::string> ? ValueKind::kText : ValueKind::kInteger;
}

template <auto M>
void* Locate(void* record) {
  return &(static_cast<RecordOf<M>*>(record)->*M);
}

template <auto M>
void* Enter(void* record, std::size_t /*capacityHint*/, DecodeBudget& /*budget*/) {
  return Locate<M>(record);
}

// Entries are built in place, each taking its size from the budget. The
// first one reserves room for the hinted number, so a long list is neither
// copied while it grows nor given pages that are never used; room is never
// reserved beyond what the budget could fill, and room reserved but not
// filled is never touched. A list that outgrows its room moves to a larger
// one, holding its entries twice for that moment: the budget must have room
// for the copy.
template <auto M>
void* Append(void* record, std::size_t capacityHint, DecodeBudget& budget) {
  auto& list = static_cast<RecordOf<M>*>(record)->*M;
  using Entry = typename FieldOf<M>::value_type;
  if (!budget.Take(sizeof(Entry))) return nullptr;
  if (list.size() == list.capacity()) {
    if (!budget.Fits(list.size() * sizeof(Entry))) return nullptr;
    const std::size_t fill = list.size() + 1 + budget.Remaining() / sizeof(Entry);
    const std::size_t wanted = list.empty() ? capacityHint : 2 * list.capacity();
    try {
      list.reserve(std::max(list.size() + 1, std::min(wanted, fill)));
    } catch (const std::bad_alloc&) {
      // No room for the hint: the list grows entry by entry instead.
    } catch (const std::length_error&) {
    }
  }
  return &list.emplace_back();
}

template <auto M>
std::size_t One(const void* /*record*/) {
  return 1;
}

template <auto M>
const void* Member(const void* record, std::size_t /*index*/) {
  return &(static_cast<const RecordOf<M>*>(record)->*M);
}

template <auto M>
std::size_t ListSize(const void* record) {
  return (static_cast<const RecordOf<M>*>(record)->*M).size();
}

template <auto M>
const void* ListEntry(const void* record, std::size_t index) {
  return &(static_cast<const RecordOf<M>*>(record)->*M)[index];
}

template <class F>
void* Self(void* field) {
  return field;
}

// Called only when a table is inconsistent; not constexpr, so that reaching
// it during constant evaluation is a compile error.
inline void RuleBelongsToAnotherRecord() {}

template <class F>
inline constexpr ElementShape kValueElement{{}, {}, Slot{TagOf<F>(), &Self<F>, KindOf<F>()}};

}  // namespace detail

// An attribute whose value fills field `M`.
template <auto M>
constexpr AttributeRule Attribute(std::string_view name) {
  using F = detail::FieldOf<M>;
  return {name,
          Slot{detail::TagOf<detail::RecordOf<M>>(), &detail::Locate<M>, detail::KindOf<F>()}};
}

// The element's own character data fills field `M`.
template <auto M>
constexpr Slot Text() {
  using F = detail::FieldOf<M>;
  return Slot{detail::TagOf<detail::RecordOf<M>>(), &detail::Locate<M>, detail::KindOf<F>()};
}

// A child element whose character data fills field `M`.
template <auto M>
constexpr ChildRule Value(std::string_view name) {
  using F = detail::FieldOf<M>;
  return {name,
          detail::TagOf<detail::RecordOf<M>>(),
          &detail::Enter<M>,
          &detail::kValueElement<F>,
          false,
          &detail::One<M>,
          &detail::Member<M>};
}

// A child element decoded into the sub-record `M` by `shape`.
template <auto M>
constexpr ChildRule Child(std::string_view name, const RecordShape<detail::FieldOf<M>>& shape) {
  return {name,
          detail::TagOf<detail::RecordOf<M>>(),
          &detail::Enter<M>,
          &shape.element,
          false,
          &detail::One<M>,
          &detail::Member<M>};
}

// A repeated child element: each occurrence appends one entry to the list
// `M`, in document order, and is decoded into it by `shape`.
template <auto M>
constexpr ChildRule Repeated(std::string_view name,
                             const RecordShape<typename detail::FieldOf<M>::value_type>& shape) {
  return {name,
          detail::TagOf<detail::RecordOf<M>>(),
          &detail::Append<M>,
          &shape.element,
          true,
          &detail::ListSize<M>,
          &detail::ListEntry<M>};
}

namespace detail {

template <class T>
constexpr RecordShape<T> CheckedShape(std::span<const AttributeRule> attributes,
                                      std::span<const ChildRule> children, Slot text) {
  const void* tag = TagOf<T>();
  for (const AttributeRule& rule : attributes) {
    if (rule.slot.owner != tag) RuleBelongsToAnotherRecord();
  }
  for (const ChildRule& rule : children) {
    if (rule.owner != tag) RuleBelongsToAnotherRecord();
  }
  return RecordShape<T>{ElementShape{attributes, children, text}};
}

}  // namespace detail

// The table of record type `T`; `text`, when given, takes the element's own
// character data.
template <class T>
consteval RecordShape<T> Record(std::span<const AttributeRule> attributes,
                                std::span<const ChildRule> children) {
  return detail::CheckedShape<T>(attributes, children, {});
}

template <class T>
consteval RecordShape<T> Record(std::span<const AttributeRule> attributes,
                                std::span<const ChildRule> children, Slot text) {
  if (text.owner != detail::TagOf<T>()) detail::RuleBelongsToAnotherRecord();
  return detail::CheckedShape<T>(attributes, children, text);
}

class ExpatAdapter;

// Decodes one document into `record` by `shape`; the root element must be
// named `rootName` (or have a declared prefix and that local name), and its
// namespace and local name go to `rootOut`. `capacityHint` is passed to
// repeated elements (see ChildRule). All referenced objects must outlive the
// decoder; one decoder decodes one document.
//
// The document is decoded in one pass from one buffer. It may be the
// parser's own (Buffer, then ParseBuffer), so that a file is read straight
// into the parser and held once; or the caller's (Parse).
class DocumentDecoder {
 public:
  DocumentDecoder(std::string_view rootName, const ElementShape& shape, void* record,
                  XMLName& rootOut);
  ~DocumentDecoder();
  DocumentDecoder(const DocumentDecoder&) = delete;
  DocumentDecoder& operator=(const DocumentDecoder&) = delete;

  // Room in the parser for a document of `size` bytes. Throws std::bad_alloc
  // when there is none.
  [[nodiscard]] char* Buffer(std::size_t size);
  // Decodes the first `size` bytes of Buffer() as the whole document.
  void ParseBuffer(std::size_t size, std::size_t capacityHint);
  // Decodes `document` as the whole document.
  void Parse(std::string_view document, std::size_t capacityHint);

  // Null on success, otherwise a description of the first fault with its
  // line and column; the record may then be partly filled. Parse and
  // ParseBuffer throw std::bad_alloc when memory runs out (never through the
  // parser: a callback that runs out stops the parser, and the exception is
  // raised again once the parser has returned).
  [[nodiscard]] ErrorValue Result() const;

 private:
  std::unique_ptr<ExpatAdapter> adapter_;
};

// Decodes the whole `document` at once; see DocumentDecoder.
template <class T>
[[nodiscard]] ErrorValue Decode(std::string_view document, std::string_view rootName,
                                const RecordShape<T>& shape, T& record, XMLName& rootOut,
                                std::size_t capacityHint = 0) {
  DocumentDecoder decoder(rootName, shape.element, &record, rootOut);
  decoder.Parse(document, capacityHint);
  return decoder.Result();
}

}  // namespace tesk::xmldecode
