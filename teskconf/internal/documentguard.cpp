#include "teskconf/internal/documentguard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "teskconf/internal/xmldecode.h"

namespace tesk::xmldecode {
namespace {

// Whether `raw` is a reference to an entity that XML itself declares ("&lt;").
bool IsPredefinedReference(std::string_view raw) {
  return raw.size() > 2 && raw.front() == '&' && raw.back() == ';' &&
         IsPredefinedEntity(raw.substr(1, raw.size() - 2));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

void DocumentGuard::XmlDecl(const char* version, const char* encoding, int standalone) {
  standalone_ = standalone == 1;
  if (version != nullptr && std::strcmp(version, "1.0") != 0) {
    site_.Fail(fmt::format("XML version {} is not supported (only 1.0)", Quote(version)));
  } else if (encoding != nullptr && !EqualsIgnoringCase(encoding, "UTF-8")) {
    site_.Fail(fmt::format("encoding {} is not supported (only UTF-8)", Quote(encoding)));
  }
}

void DocumentGuard::StartElement(const char* name, const char** attributes) {
  if (depth_ >= kMaxDepth) {
    site_.Fail(
        fmt::format("elements nest deeper than {} levels (the bound on nesting)", kMaxDepth));
    return;
  }
  ++depth_;
  if (sawDoctype_) CheckStartTag(name, attributes);
}

void DocumentGuard::Text(const char* text, std::size_t length) {
  if (sawDoctype_ && IsExpansion(text)) CountExpansion(length);
}

void DocumentGuard::Default(const char* text, std::size_t length) {
  if (length == 0) return;
  if (inDoctype_) {
    if (DoctypeWithinBound()) DoctypeToken({text, length});
  } else if (IsExpansion(text)) {
    CountExpansion(length);
  }
}

void DocumentGuard::StartDoctype(const char* systemId) {
  sawDoctype_ = true;
  inDoctype_ = true;
  doctypeStart_ = XML_GetCurrentByteIndex(parser_);
  if (systemId != nullptr) outsideNamed_ = true;  // an outside DTD, never read
}

void DocumentGuard::EndDoctype() {
  inDoctype_ = false;
  (void)DoctypeWithinBound();
}

void DocumentGuard::EntityDecl(const char* name, bool isParameterEntity, const char* value,
                               int length, const char* systemId, const char* notationName) {
  if (!DoctypeWithinBound()) return;
  const auto textLength = static_cast<std::size_t>(length);
  // [expansion events]: a declaration that comes from a parameter entity's
  // text is reported at the reference to that parameter entity.
  const bool inParameterText = RawEvent().starts_with('%');
  if (isParameterEntity) {
    parameterEntities_ = true;
    entities_.DeclareParameter(name, value, textLength, inParameterText);
  } else {
    entities_.DeclareGeneral(name, value, textLength, systemId != nullptr ? systemId : "",
                             notationName != nullptr, inParameterText);
  }
  // [ignored declarations]: the parser stops using declarations after a
  // value that lost text, as it does after a parameter entity reference that
  // it cannot read.
  if (entities_.LastDeclarationLostText() && !standalone_) declarationsIgnored_ = true;
}

// Called for a reference to an entity that is not declared, where the
// parser cannot tell that this is a fault ([lenient references]): the DTD
// refers to parameter entities or to an outside subset, either of which
// could have declared it. Dropping the reference would change the text
// silently.
void DocumentGuard::SkippedEntity(const char* name, bool isParameterEntity) {
  if (isParameterEntity) {
    parameterEntities_ = true;
    NoteUnreadParameterEntity(false);
  } else {
    site_.Fail(fmt::format("entity {} {}", Quote(name), WhyUndeclared(name)));
  }
}

// Nothing outside the document is ever read. An outside DTD or parameter
// entity is answered as read, without opening anything: its declarations are
// simply not known. The text of an outside general entity is part of the
// content, so a reference to one fails.
bool DocumentGuard::ExternalEntity(const char* context, const char* systemId) {
  const std::string_view file = systemId != nullptr ? systemId : "";
  if (context == nullptr) {  // the outside subset, or an outside parameter entity
    parameterEntities_ = true;
    NoteUnreadParameterEntity(true);
    return true;
  }
  const std::string* name = entities_.NameOfOutsideFile(file);
  site_.Fail(fmt::format("entity {} is the outside file {}, which is never read",
                         Quote(name != nullptr ? *name : std::string_view("?")), Quote(file)));
  return false;
}

void DocumentGuard::NoteUnreadParameterEntity(bool outside) {
  if (outside) outsideNamed_ = true;
  if (!standalone_) declarationsIgnored_ = true;  // [ignored declarations]
}

void DocumentGuard::Element(std::string_view name) {
  CountName(elementNames_, name, kMaxUnknownElementNames, "element");
}

void DocumentGuard::Attribute(std::string_view name) {
  CountName(attributeNames_, name, kMaxUnknownAttributeNames, "attribute");
}

void DocumentGuard::CountName(NameCount& count, std::string_view name, std::size_t max,
                              std::string_view kind) {
  if (count.any && name == count.last) return;
  if (!count.names.contains(name)) {
    if (count.names.size() >= max) {
      site_.Fail(fmt::format(
          "more than {} distinct {} names besides the configuration's own (the bound on {} names)",
          max, kind, kind));
      return;
    }
    // The name's copy, the set's node that holds it and its share of the
    // buckets are kept until the end, as the parser keeps its own copy.
    constexpr std::size_t kNodeBytes = 96;
    if (!budget_.Take(name.size() + 1 + kNodeBytes)) {
      site_.Fail(BudgetCause(budget_.limit()));
      return;
    }
    count.names.emplace(name);
  }
  count.last.assign(name);
  count.any = true;
}

// The bytes of the document that the current event stands for: a tag, a
// piece of text, or, for everything that an entity produces, the reference
// in the document through which it came. Empty when there are none.
std::string_view DocumentGuard::RawEvent() const {
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(parser_, &offset, &size);
  const int count = XML_GetCurrentByteCount(parser_);
  if (context == nullptr || offset < 0 || count <= 0 || count > size - offset) return {};
  return {context + offset, static_cast<std::size_t>(count)};
}

// Whether `data`, which the parser hands to a handler, lies in the bytes of
// the document that the parser holds.
bool DocumentGuard::FromDocument(const char* data) const {
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(parser_, &offset, &size);
  if (context == nullptr) return false;
  const std::less<const char*> before;
  return !before(data, context) && before(data, context + size);
}

// Whether `data`, which the parser hands to a handler, is text that an
// entity reference produced ([expansion events]): it does not lie in the
// document's own bytes, and the event is a reference to a declared entity
// (not a character reference or one of the five predefined entities, whose
// text the parser also hands over from outside the document).
bool DocumentGuard::IsExpansion(const char* data) const {
  if (FromDocument(data)) return false;
  const std::string_view raw = RawEvent();
  return raw.size() > 2 && raw[0] == '&' && raw[1] != '#' && !IsPredefinedReference(raw);
}

void DocumentGuard::CountExpansion(std::size_t bytes) {
  expandedBytes_ += bytes;
  if (expandedBytes_ > kMaxExpandedBytes) {
    site_.Fail(fmt::format(
        "entity references and attribute defaults produce more than {} of text (the bound on "
        "expanded text)",
        SizeText(kMaxExpandedBytes)));
    return;
  }
  if (ChecksReferences()) ResolveEvent();
}

// Counts what entities produced in a start tag: the whole tag when it came
// from an entity's text, otherwise what its attribute values hold beyond the
// tag's own bytes; and the values that attribute defaults give it. Then
// checks the references in the tag, which the parser may have dropped.
void DocumentGuard::CheckStartTag(const char* name, const char** attributes) {
  const std::string_view raw = RawEvent();
  const int specified = XML_GetSpecifiedAttributeCount(parser_);
  std::size_t written = 0;  // names and values of the attributes in the tag
  std::size_t defaulted = 0;
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    if (i < specified) {
      written += std::strlen(attributes[i]) + std::strlen(attributes[i + 1]);
    } else {
      defaulted += std::strlen(attributes[i + 1]);
    }
  }
  std::size_t produced = defaulted;
  if (raw.starts_with('&')) {
    produced += std::strlen(name) + written;
  } else if (written > raw.size()) {
    produced += written - raw.size();
  }
  if (produced > 0) CountExpansion(produced);
  if (!site_.Failed() && ChecksReferences() && raw.find('&') != std::string_view::npos) {
    ResolveEvent();
  }
}

// Checks the references that the current event's bytes hold, once per
// event: all the text that one reference in the document produces shares
// its event.
void DocumentGuard::ResolveEvent() {
  const XML_Index at = XML_GetCurrentByteIndex(parser_);
  if (at == resolvedEventAt_) return;
  resolvedEventAt_ = at;
  ResolveText(RawEvent());
}

void DocumentGuard::ResolveText(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return;
  const std::optional<Unresolved> unresolved =
      entities_.Resolve(text, [this](std::string_view name) { return WhyUndeclared(name); });
  if (unresolved) {
    site_.Fail(fmt::format("entity {} {}", Quote(unresolved->entity), unresolved->why));
  }
}

std::string DocumentGuard::WhyUndeclared(std::string_view entity) const {
  if (ignoredDeclarations_.contains(entity)) {
    return "is declared after a parameter entity that is never read, so its declaration is not "
           "used";
  }
  if (outsideNamed_) {
    return "is not declared in the document; its declaration could only be outside it, which is "
           "never read";
  }
  return "is not declared in the document";
}

// Follows the tokens of the declarations that reach the default handler: an
// attribute default value is an attribute value, whose references the parser
// may have dropped ([lenient references]: always so inside a parameter
// entity's text); an entity declaration reaches it only when the parser does
// not use it ([ignored declarations]).
void DocumentGuard::DoctypeToken(std::string_view token) {
  if (token.starts_with("<!ATTLIST")) {
    doctypePart_ = DoctypePart::kAttlist;
  } else if (token.starts_with("<!ENTITY")) {
    doctypePart_ = DoctypePart::kEntity;
  } else if (token.starts_with('<') || token == ">") {
    doctypePart_ = DoctypePart::kOther;
  } else if (doctypePart_ == DoctypePart::kAttlist) {
    if ((token.front() == '"' || token.front() == '\'') && !declarationsIgnored_ &&
        (ChecksReferences() || !FromDocument(token.data()))) {
      ResolveText(token);
    }
  } else if (doctypePart_ == DoctypePart::kEntity && !IsXmlSpace(token.front())) {
    if (token != "%") ignoredDeclarations_.emplace(token);
    doctypePart_ = DoctypePart::kOther;
  }
}

bool DocumentGuard::DoctypeWithinBound() {
  if (XML_GetCurrentByteIndex(parser_) - doctypeStart_ <=
      static_cast<XML_Index>(kMaxDoctypeBytes)) {
    return true;
  }
  site_.Fail(fmt::format("the document type declaration is larger than {} (the bound on its size)",
                         SizeText(kMaxDoctypeBytes)));
  return false;
}

}  // namespace tesk::xmldecode
