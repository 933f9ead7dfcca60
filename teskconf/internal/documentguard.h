// documentguard: decides whether a document may be decoded at all, and
// bounds what it costs, from the events of the XML parser (expat). Internal
// to teskconf.
//
// The adapter over the parser (xmldecode.cpp) hands every event to the guard
// before the record mapper sees it; the guard stops the parse through the
// ParseSite. It owns:
//  - the XML declaration: version 1.0 and encoding UTF-8 only;
//  - nesting (kMaxDepth), the text that entity references and attribute
//    defaults produce (kMaxExpandedBytes) and the size of the document type
//    declaration (kMaxDoctypeBytes);
//  - the distinct names that the record mapper takes nothing from
//    (kMaxUnknownElementNames, kMaxUnknownAttributeNames), since the parser
//    keeps every distinct name it meets until the end;
//  - entity references that only a file outside the document could resolve.
//
// Where expat keeps quiet about something the guard must know, the guard
// mirrors what expat does; each such place names the expat behaviour, and a
// test in documentguard_test.cpp pins it:
//  - [lenient references] expat refuses a reference to an undeclared entity
//    itself, except when the DTD refers to parameter entities or names an
//    outside subset and the document is not standalone; then it hands one
//    in content to the skipped-entity handler, but drops one in an
//    attribute value (also in an attribute default, and in any default
//    declared inside a parameter entity's text) without a word;
//  - [cut values] a parameter entity reference in an entity value that
//    expat cannot read (undeclared, or an outside file) is left out of the
//    value, without a word;
//  - [ignored declarations] after a parameter entity that is not read, expat
//    processes no further declarations unless the document is standalone,
//    and hands them to the default handler instead;
//  - [expansion events] what an entity produces is handed over with the
//    reference in the document as the current event, and from memory outside
//    the document's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "teskconf/internal/expatdtd.h"
#include "teskconf/internal/parsesite.h"
#include "teskconf/internal/xmldecode.h"
#include "teskconf/internal/xmlentities.h"

namespace tesk::xmldecode {

class DocumentGuard final : public UnknownNames {
 public:
  // The distinct names that it keeps are taken from `budget`.
  DocumentGuard(XML_Parser parser, ParseSite& site, DecodeBudget& budget)
      : parser_(parser), site_(site), budget_(budget) {}

  void XmlDecl(const char* version, const char* encoding, int standalone);
  void StartElement(const char* name, const char** attributes);
  void EndElement() { --depth_; }
  // Whether character data must be handed over even where nothing takes
  // it: once a document type declaration has begun, entities may produce
  // text, which is counted.
  [[nodiscard]] bool WatchesText() const { return sawDoctype_; }
  void Text(const char* text, std::size_t length);
  // What reaches the default handler, installed once a document type
  // declaration begins: the declarations' tokens that no other handler
  // takes, and later what entities produce that no other handler takes
  // (comments, processing instructions, white space).
  void Default(const char* text, std::size_t length);
  void StartDoctype(const char* systemId);
  void EndDoctype();
  void EntityDecl(const char* name, bool isParameterEntity, const char* value, int length,
                  const char* systemId, const char* notationName);
  void SkippedEntity(const char* name, bool isParameterEntity);
  // An outside DTD or parameter entity (`context` null) is answered as read,
  // without opening anything; an outside general entity fails the document.
  // Returns whether the parser may go on.
  [[nodiscard]] bool ExternalEntity(const char* context, const char* systemId);

  // UnknownNames: the distinct names are counted against their bounds.
  void Element(std::string_view name) override;
  void Attribute(std::string_view name) override;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The distinct names of one kind, and the last one met: names come in
  // runs (the same element over and over), which then cost no lookup.
  struct NameCount {
    std::unordered_set<std::string, Hash, std::equal_to<>> names;
    std::string last;
    bool any = false;
  };

  void CountName(NameCount& count, std::string_view name, std::size_t max, std::string_view kind);
  std::string_view RawEvent() const;
  bool IsExpansion(const char* data) const;
  bool FromDocument(const char* data) const;
  void CountExpansion(std::size_t bytes);
  void CheckStartTag(const char* name, const char** attributes);
  // Whether references must be resolved here because expat may drop one
  // without a word ([lenient references], [cut values]).
  [[nodiscard]] bool ChecksReferences() const {
    return entities_.AnyLostText() || ((outsideNamed_ || parameterEntities_) && !standalone_);
  }
  void ResolveEvent();
  void ResolveText(std::string_view text);
  std::string WhyUndeclared(std::string_view entity) const;
  void DoctypeToken(std::string_view token);
  bool DoctypeWithinBound();
  // A reference to a parameter entity that is not read: an outside one, or
  // (not `outside`) one declared nowhere.
  void NoteUnreadParameterEntity(bool outside);

  XML_Parser parser_;
  ParseSite& site_;
  DecodeBudget& budget_;
  std::size_t depth_ = 0;  // open elements
  NameCount elementNames_;
  NameCount attributeNames_;

  // The document type declaration and its entities.
  bool standalone_ = false;  // the XML declaration says standalone="yes"
  bool sawDoctype_ = false;  // entities may be declared
  bool inDoctype_ = false;   // between its start and its end
  XML_Index doctypeStart_ = 0;
  bool outsideNamed_ = false;       // it refers to an outside subset or parameter entity
  bool parameterEntities_ = false;  // it declares or refers to a parameter entity
  // [ignored declarations]: the parser no longer uses the declarations that
  // follow, as XML asks of a processor that does not read every file.
  bool declarationsIgnored_ = false;
  std::set<std::string, std::less<>> ignoredDeclarations_;  // their entity names
  enum class DoctypePart { kOther, kAttlist, kEntity } doctypePart_ = DoctypePart::kOther;
  EntityTable entities_;
  std::size_t expandedBytes_ = 0;
  XML_Index resolvedEventAt_ = -1;  // the last event whose references were resolved
};

}  // namespace tesk::xmldecode
