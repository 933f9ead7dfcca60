#include "teskconf/xmldecode.h"

// The system's expat is built with DTD support; this makes its header declare
// the entity-expansion bounds that come with it.
#define XML_DTD 1
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "teskconf/xmlentities.h"

namespace tesk::xmldecode {
namespace {

// The parser's own guard on entity expansion, behind the decoder's bound on
// the text that references produce. The parser counts every byte that it
// processes, of the document itself or of entity texts; once the total
// passes the threshold, the bytes of entity texts may come to at most a
// quarter of the document's own. This stops expansions that produce little
// text for a lot of work (references to empty entities, nested a
// thousandfold) after at most a quarter of the largest document's size in
// entity texts.
constexpr float kMaxAmplification = 1.25F;
constexpr unsigned long long kAmplificationThreshold = kExpansionWorkThreshold;

// The namespace that the prefix "xml" stands for without a declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Expat takes its input length as an int.
constexpr std::size_t kMaxChunk = INT_MAX;

// "1 MiB" for a size in whole MiB, else the bytes.
std::string Size(std::size_t bytes) {
  if (bytes % (1U << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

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

// Whether the NUL-terminated `name` is exactly `expected`.
bool NameIs(const XML_Char* name, std::string_view expected) {
  for (const char c : expected) {
    if (*name++ != c) return false;
  }
  return *name == '\0';
}

// The rule named exactly `name`, or null. Rule names have no colon.
template <class Rule>
const Rule* FindExact(std::span<const Rule> rules, const XML_Char* name) {
  for (const Rule& rule : rules) {
    if (NameIs(name, rule.name)) return &rule;
  }
  return nullptr;
}

// The prefix that an attribute named `name` declares ("xmlns:p"), or null.
const XML_Char* DeclaredPrefix(const XML_Char* name) {
  if (name[0] != 'x' || std::strncmp(name, "xmlns:", 6) != 0 || name[6] == '\0') return nullptr;
  return name + 6;
}

// Parses a signed 64-bit decimal: XML white space around it is dropped, an
// empty value is 0, then an optional sign and at least one digit 0-9.
// Returns the reason when the value is not one.
std::string_view ParseInteger(std::string_view value, std::int64_t& out) {
  const auto first = std::find_if_not(value.begin(), value.end(), IsXmlSpace);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), IsXmlSpace).base();
  if (value.empty()) {
    out = 0;
    return {};
  }
  if (first >= last) return "is not a decimal integer";
  std::string_view digits(first, last);
  const bool negative = digits.front() == '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "is not a decimal integer";
  // The magnitude is gathered as unsigned so that INT64_MIN fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "is not a decimal integer";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return "is out of the signed 64-bit range";
    magnitude = magnitude * 10 + digit;
  }
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return {};
}

// One open element that is being decoded.
struct Frame {
  const ElementShape* shape;
  void* record;
  std::string_view name;
  // Only when the shape takes the element's text: where that text starts in
  // the decoder's text buffer, and the byte offset of the start tag, for a
  // fault found at the end tag. The line and column are worked out only for
  // a fault: asking the parser for them costs a scan of all the text since
  // it was last asked.
  std::size_t textFrom = 0;
  XML_Index start = -1;
  // Where the namespace prefixes declared on this element start in the
  // decoder's list of them.
  std::size_t prefixesFrom = 0;
};

// A namespace prefix declared on an open element: `uri` is empty where the
// declaration takes the prefix back (xmlns:p="").
struct Prefix {
  std::string name;
  std::string uri;
};

// Line (from 1) and column (from 0, in characters) of byte `offset` of a
// UTF-8 document, counted as the parser counts them: LF, CR and CR LF each
// end a line.
std::pair<XML_Size, XML_Size> PositionAt(std::string_view document, std::size_t offset) {
  XML_Size line = 1;
  XML_Size column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(document[i]);
    if (c == '\n' || c == '\r') {
      ++line;
      column = 0;
      if (c == '\r' && i + 1 < offset && document[i + 1] == '\n') ++i;
    } else if ((c & 0xC0) != 0x80) {  // not a continuation byte: a new character
      ++column;
    }
  }
  return {line, column};
}

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

}  // namespace

class Decoder {
 public:
  Decoder(std::string_view rootName, const ElementShape& rootShape, void* record, XMLName& rootOut)
      : rootName_(rootName), rootShape_(rootShape), record_(record), rootOut_(rootOut) {}

  char* Buffer(std::size_t size);
  void ParseBuffer(std::size_t size, std::size_t capacityHint);
  void Parse(std::string_view document, std::size_t capacityHint);
  ErrorValue Result() const;

 private:
  void Create();
  static Decoder& Of(void* userData) { return *static_cast<Decoder*>(userData); }

  static void XMLCALL OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int standalone);
  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL OnEnd(void* self, const XML_Char* name);
  static void XMLCALL OnText(void* self, const XML_Char* text, int length);
  static void XMLCALL OnDefault(void* self, const XML_Char* text, int length);
  static void XMLCALL OnStartDoctype(void* self, const XML_Char* name, const XML_Char* systemId,
                                     const XML_Char* publicId, int hasInternalSubset);
  static void XMLCALL OnEndDoctype(void* self);
  static void XMLCALL OnEntityDecl(void* self, const XML_Char* name, int isParameterEntity,
                                   const XML_Char* value, int length, const XML_Char* base,
                                   const XML_Char* systemId, const XML_Char* publicId,
                                   const XML_Char* notationName);
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int isParameterEntity);
  static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char* context,
                                      const XML_Char* base, const XML_Char* systemId,
                                      const XML_Char* publicId);

  void Start(const XML_Char* name, const XML_Char** attributes);
  void StartRoot(const XML_Char* name, const XML_Char** attributes, std::size_t prefixesFrom);
  void End();
  // `prefixesDeclared`: the element's own prefix declarations are recorded
  // already; otherwise they are recorded here.
  void PushElement(const ElementShape& shape, void* record, std::string_view name,
                   const XML_Char** attributes, std::size_t prefixesFrom, bool prefixesDeclared);
  // `attribute` is empty when the value is the element's own text.
  void Store(const Slot& slot, void* record, std::string_view value, const Frame& element,
             std::string_view attribute);

  // Names. A name is matched by its local part when its prefix is declared
  // on an open element (or is "xml"); every other name, colons and all, is
  // matched as it stands, so an undeclared prefix makes a name that no rule
  // has.
  void DeclarePrefixes(const XML_Char** attributes);
  const Prefix* FindPrefix(std::string_view name) const;
  template <class Rule>
  const Rule* FindByPrefix(std::span<const Rule> rules, const XML_Char* name) const;
  void DropPrefixesFrom(std::size_t from) {
    if (prefixes_.size() > from)
      prefixes_.erase(prefixes_.begin() + static_cast<long>(from), prefixes_.end());
  }

  // Entities. Only a document with a document type declaration can have
  // any; for one, every piece of text that entity references produce is
  // counted, and every reference is checked to resolve inside the document.
  std::string_view RawEvent() const;
  bool IsExpansion(const XML_Char* data) const;
  void CountExpansion(std::size_t bytes);
  void CheckStartTag(const XML_Char* name, const XML_Char** attributes);
  void ResolveEvent();
  void ResolveText(std::string_view text);
  std::string WhyUndeclared(std::string_view entity) const;
  void DoctypeToken(std::string_view token);
  bool DoctypeWithinBound();
  // A reference to a parameter entity that is not read: an outside one, or
  // (not `outside`) one declared nowhere.
  void NoteUnreadParameterEntity(bool outside);

  std::size_t Depth() const { return frames_.size() + static_cast<std::size_t>(skipDepth_); }
  bool TakesText() const {
    return skipDepth_ == 0 && !frames_.empty() && frames_.back().shape->text.locate != nullptr;
  }
  // The parser reports character data only while the innermost element takes
  // it, or while text produced by entities must be counted: the white space
  // between the elements of an ordinary document is never handed over.
  void FollowText() {
    XML_SetCharacterDataHandler(parser_, sawDoctype_ || TakesText() ? OnText : nullptr);
  }
  bool Stopped() const { return failed_ || rootDone_ || outOfMemory_ != nullptr; }
  // Runs a callback's work so that no exception crosses the parser's C
  // frames: running out of memory stops the parser, and Run raises it again.
  template <class F>
  void Guarded(F&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      outOfMemory_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }
  void Fail(std::string what) {
    Fail(XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_), std::move(what));
  }
  void Fail(XML_Size line, XML_Size column, std::string what);

  std::string_view rootName_;
  const ElementShape& rootShape_;
  void* record_;
  XMLName& rootOut_;
  std::size_t capacityHint_ = 0;
  std::string_view document_;  // the whole document being decoded
  char* buffer_ = nullptr;     // the parser's buffer that Buffer handed out

  ParserPtr parserOwner_{nullptr, &XML_ParserFree};
  XML_Parser parser_ = nullptr;  // parserOwner_'s parser, for the expat calls
  bool parseFailed_ = false;     // expat reported a fault of its own
  std::vector<Frame> frames_;
  int skipDepth_ = 0;  // > 0 while inside an element that no rule names
  // The prefixes declared on the open elements that are decoded, innermost
  // last; the elements inside a skipped one are never matched, so their
  // declarations do not matter.
  std::vector<Prefix> prefixes_;
  // The text of the open elements that take theirs, innermost last: each
  // such frame owns the part from its textFrom on.
  std::string text_;
  bool rootDone_ = false;
  bool failed_ = false;
  std::string error_;
  std::exception_ptr outOfMemory_;

  // The document type declaration and its entities.
  bool standalone_ = false;  // the XML declaration says standalone="yes"
  bool sawDoctype_ = false;  // entities may be declared
  bool inDoctype_ = false;   // between its start and its end
  XML_Index doctypeStart_ = 0;
  bool outsideNamed_ = false;  // it refers to an outside subset or parameter entity
  // The parser has met a parameter entity that it cannot read, and so no
  // longer uses the declarations that follow, as XML asks of a processor
  // that does not read every file.
  bool declarationsIgnored_ = false;
  std::set<std::string, std::less<>> ignoredDeclarations_;  // their entity names
  enum class DoctypePart { kOther, kAttlist, kEntity } doctypePart_ = DoctypePart::kOther;
  EntityTable entities_;
  std::size_t expandedBytes_ = 0;
  XML_Index resolvedEventAt_ = -1;  // the last event whose references were resolved
};

void Decoder::Create() {
  // Forcing UTF-8 also keeps expat from switching to an encoding that the
  // declaration names; OnXmlDecl refuses any other name.
  // Namespaces are not processed by the parser: a prefix that no element
  // declares must leave a plain name, not a fault (see FindByPrefix).
  parserOwner_.reset(XML_ParserCreate("UTF-8"));
  if (!parserOwner_) throw std::bad_alloc();
  parser_ = parserOwner_.get();

  XML_SetUserData(parser_, this);
  XML_SetXmlDeclHandler(parser_, OnXmlDecl);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetDoctypeDeclHandler(parser_, OnStartDoctype, OnEndDoctype);
  XML_SetEntityDeclHandler(parser_, OnEntityDecl);
  XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
  XML_SetExternalEntityRefHandler(parser_, OnExternalEntity);
  // Parameter entities declared in the document are expanded; an outside
  // DTD or parameter entity is answered without reading anything (see
  // OnExternalEntity).
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_ALWAYS);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, kMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, kAmplificationThreshold);
}

char* Decoder::Buffer(std::size_t size) {
  if (!parser_) Create();
  void* buffer = size <= kMaxChunk ? XML_GetBuffer(parser_, static_cast<int>(size)) : nullptr;
  if (buffer == nullptr) throw std::bad_alloc();
  buffer_ = static_cast<char*>(buffer);
  return buffer_;
}

// The document is always handed to the parser whole and final, and the
// parser is not stopped when the root element ends: expat then never counts
// lines over the text it has parsed, which would cost it a second pass. What
// follows the root is still never looked at: callbacks after it are ignored,
// and so is a fault that expat finds there (see Result).
void Decoder::ParseBuffer(std::size_t size, std::size_t capacityHint) {
  capacityHint_ = capacityHint;
  document_ = {buffer_, size};
  parseFailed_ = XML_ParseBuffer(parser_, static_cast<int>(size), XML_TRUE) != XML_STATUS_OK;
  if (outOfMemory_ != nullptr) std::rethrow_exception(outOfMemory_);
}

void Decoder::Parse(std::string_view document, std::size_t capacityHint) {
  if (!parser_) Create();
  capacityHint_ = capacityHint;
  document_ = document;
  bool ok = true;
  do {
    const std::size_t size = std::min(document.size(), kMaxChunk);
    const bool last = size == document.size();
    // Expat wants a valid pointer even for no bytes.
    const char* bytes = size == 0 ? "" : document.data();
    ok = XML_Parse(parser_, bytes, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) ==
         XML_STATUS_OK;
    document.remove_prefix(size);
  } while (ok && !document.empty());
  parseFailed_ = !ok;
  if (outOfMemory_ != nullptr) std::rethrow_exception(outOfMemory_);
}

ErrorValue Decoder::Result() const {
  if (failed_) return MakeError(error_);
  if (rootDone_) return nullptr;  // whatever follows the root's end is not looked at
  if (parseFailed_) {
    const XML_Error code = XML_GetErrorCode(parser_);
    const std::string what =
        code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH
            ? fmt::format(
                  "entity references take more than a quarter of the document's size to expand "
                  "(the bound on expansion work once the parser has processed {})",
                  Size(kExpansionWorkThreshold))
            : std::string(XML_ErrorString(code));
    return MakeError(fmt::format("xml: line {}, column {}: {}", XML_GetCurrentLineNumber(parser_),
                                 XML_GetCurrentColumnNumber(parser_) + 1, what));
  }
  // A final parse succeeds only after a complete root element; getting here
  // means expat changed that contract.
  return MakeError("xml: the document ended without a complete root element");
}

void Decoder::Fail(XML_Size line, XML_Size column, std::string what) {
  if (failed_) return;
  failed_ = true;
  error_ = fmt::format("xml: line {}, column {}: {}", line, column + 1, what);
  XML_StopParser(parser_, XML_FALSE);
}

void XMLCALL Decoder::OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int standalone) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.standalone_ = standalone == 1;
  d.Guarded([&] {
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      d.Fail(fmt::format("XML version {} is not supported (only 1.0)", Quote(version)));
    } else if (encoding != nullptr && !EqualsIgnoringCase(encoding, "UTF-8")) {
      d.Fail(fmt::format("encoding {} is not supported (only UTF-8)", Quote(encoding)));
    }
  });
}

void XMLCALL Decoder::OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.Guarded([&] { d.Start(name, attributes); });
  d.FollowText();
}

void XMLCALL Decoder::OnEnd(void* self, const XML_Char* /*name*/) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.Guarded([&] { d.End(); });
  d.FollowText();
}

void XMLCALL Decoder::OnText(void* self, const XML_Char* text, int length) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.Guarded([&] {
    if (d.sawDoctype_ && d.IsExpansion(text)) {
      d.CountExpansion(static_cast<std::size_t>(length));
      if (d.Stopped()) return;
    }
    if (d.TakesText()) d.text_.append(text, static_cast<std::size_t>(length));
  });
}

// Installed only once a document type declaration has begun: there it sees
// the declarations' tokens that no other callback takes, and later the
// comments, processing instructions and white space that entities produce.
void XMLCALL Decoder::OnDefault(void* self, const XML_Char* text, int length) {
  Decoder& d = Of(self);
  if (d.Stopped() || length <= 0) return;
  d.Guarded([&] {
    if (d.inDoctype_) {
      if (d.DoctypeWithinBound()) d.DoctypeToken({text, static_cast<std::size_t>(length)});
    } else if (d.IsExpansion(text)) {
      d.CountExpansion(static_cast<std::size_t>(length));
    }
  });
}

void XMLCALL Decoder::OnStartDoctype(void* self, const XML_Char* /*name*/, const XML_Char* systemId,
                                     const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.sawDoctype_ = true;
  d.inDoctype_ = true;
  d.doctypeStart_ = XML_GetCurrentByteIndex(d.parser_);
  if (systemId != nullptr) d.outsideNamed_ = true;  // an outside DTD, never read
  XML_SetDefaultHandlerExpand(d.parser_, OnDefault);
  d.FollowText();
}

void XMLCALL Decoder::OnEndDoctype(void* self) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.inDoctype_ = false;
  d.Guarded([&] { (void)d.DoctypeWithinBound(); });
}

void XMLCALL Decoder::OnEntityDecl(void* self, const XML_Char* name, int isParameterEntity,
                                   const XML_Char* value, int length, const XML_Char* /*base*/,
                                   const XML_Char* systemId, const XML_Char* /*publicId*/,
                                   const XML_Char* notationName) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.Guarded([&] {
    if (!d.DoctypeWithinBound()) return;
    const auto textLength = static_cast<std::size_t>(length);
    // A declaration that comes from a parameter entity's text is reported
    // at the reference to that parameter entity.
    const bool inParameterText = d.RawEvent().starts_with('%');
    if (isParameterEntity != 0) {
      d.entities_.DeclareParameter(name, value, textLength, inParameterText);
    } else {
      d.entities_.DeclareGeneral(name, value, textLength, systemId != nullptr ? systemId : "",
                                 notationName != nullptr, inParameterText);
    }
    // The parser stops using declarations after a value that lost text, as
    // it does after a parameter entity reference that it cannot read.
    if (d.entities_.LastDeclarationLostText() && !d.standalone_) d.declarationsIgnored_ = true;
  });
}

// Called for a reference to an entity that is not declared, where the
// parser cannot tell that this is a fault: the DTD refers to parameter
// entities or to an outside subset, either of which could have declared it.
// Dropping the reference would change the text silently.
void XMLCALL Decoder::OnSkippedEntity(void* self, const XML_Char* name, int isParameterEntity) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
  d.Guarded([&] {
    if (isParameterEntity != 0) {
      d.NoteUnreadParameterEntity(false);
    } else {
      d.Fail(fmt::format("entity {} {}", Quote(name), d.WhyUndeclared(name)));
    }
  });
}

// Nothing outside the document is ever read. An outside DTD or parameter
// entity is answered as read, without opening anything: its declarations are
// simply not known. The text of an outside general entity is part of the
// content, so a reference to one fails.
int XMLCALL Decoder::OnExternalEntity(XML_Parser parser, const XML_Char* context,
                                      const XML_Char* /*base*/, const XML_Char* systemId,
                                      const XML_Char* /*publicId*/) {
  Decoder& d = Of(XML_GetUserData(parser));
  if (d.Stopped()) return XML_STATUS_ERROR;
  const std::string_view file = systemId != nullptr ? systemId : "";
  if (context == nullptr) {  // the outside subset, or an outside parameter entity
    d.Guarded([&] { d.NoteUnreadParameterEntity(true); });
    return XML_STATUS_OK;
  }
  d.Guarded([&] {
    const std::string* name = d.entities_.NameOfOutsideFile(file);
    d.Fail(fmt::format("entity {} is the outside file {}, which is never read",
                       Quote(name != nullptr ? *name : std::string_view("?")), Quote(file)));
  });
  return XML_STATUS_ERROR;
}

void Decoder::NoteUnreadParameterEntity(bool outside) {
  if (outside) outsideNamed_ = true;
  if (!standalone_) declarationsIgnored_ = true;
}

// The bytes of the document that the current event stands for: a tag, a
// piece of text, or, for everything that an entity produces, the reference
// in the document through which it came. Empty when there are none.
std::string_view Decoder::RawEvent() const {
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(parser_, &offset, &size);
  const int count = XML_GetCurrentByteCount(parser_);
  if (context == nullptr || offset < 0 || count <= 0 || count > size - offset) return {};
  return {context + offset, static_cast<std::size_t>(count)};
}

// Whether `data`, which the parser hands to a callback, is text that an
// entity reference produced: it does not lie in the document's own bytes,
// and the event is a reference to a declared entity (not a character
// reference or one of the five predefined entities, whose text the parser
// also hands over from outside the document).
bool Decoder::IsExpansion(const XML_Char* data) const {
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(parser_, &offset, &size);
  if (context == nullptr) return false;
  const std::less<const char*> before;
  if (!before(data, context) && before(data, context + size)) return false;
  const std::string_view raw = RawEvent();
  return raw.size() > 2 && raw[0] == '&' && raw[1] != '#' && !IsPredefinedReference(raw);
}

void Decoder::CountExpansion(std::size_t bytes) {
  expandedBytes_ += bytes;
  if (expandedBytes_ > kMaxExpandedBytes) {
    Fail(fmt::format(
        "entity references and attribute defaults produce more than {} of text (the bound on "
        "expanded text)",
        Size(kMaxExpandedBytes)));
    return;
  }
  ResolveEvent();
}

// Counts what entities produced in a start tag: the whole tag when it came
// from an entity's text, otherwise what its attribute values hold beyond the
// tag's own bytes; and the values that attribute defaults give it. Then
// checks the references in the tag, which the parser may have dropped.
void Decoder::CheckStartTag(const XML_Char* name, const XML_Char** attributes) {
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
  if (!failed_ && raw.find('&') != std::string_view::npos) ResolveEvent();
}

// Checks the references that the current event's bytes hold, once per
// event: all the text that one reference in the document produces shares
// its event.
void Decoder::ResolveEvent() {
  const XML_Index at = XML_GetCurrentByteIndex(parser_);
  if (at == resolvedEventAt_) return;
  resolvedEventAt_ = at;
  ResolveText(RawEvent());
}

void Decoder::ResolveText(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return;
  const std::optional<Unresolved> unresolved =
      entities_.Resolve(text, [this](std::string_view name) { return WhyUndeclared(name); });
  if (unresolved) Fail(fmt::format("entity {} {}", Quote(unresolved->entity), unresolved->why));
}

std::string Decoder::WhyUndeclared(std::string_view entity) const {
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

// Follows the tokens of the declarations that reach the default callback:
// an attribute default value is an attribute value, whose references the
// parser may have dropped; an entity declaration reaches it only when the
// parser does not use it.
void Decoder::DoctypeToken(std::string_view token) {
  if (token.starts_with("<!ATTLIST")) {
    doctypePart_ = DoctypePart::kAttlist;
  } else if (token.starts_with("<!ENTITY")) {
    doctypePart_ = DoctypePart::kEntity;
  } else if (token.starts_with('<') || token == ">") {
    doctypePart_ = DoctypePart::kOther;
  } else if (doctypePart_ == DoctypePart::kAttlist) {
    if ((token.front() == '"' || token.front() == '\'') && !declarationsIgnored_) {
      ResolveText(token);
    }
  } else if (doctypePart_ == DoctypePart::kEntity && !IsXmlSpace(token.front())) {
    if (token != "%") ignoredDeclarations_.emplace(token);
    doctypePart_ = DoctypePart::kOther;
  }
}

bool Decoder::DoctypeWithinBound() {
  if (XML_GetCurrentByteIndex(parser_) - doctypeStart_ <=
      static_cast<XML_Index>(kMaxDoctypeBytes)) {
    return true;
  }
  Fail(fmt::format("the document type declaration is larger than {} (the bound on its size)",
                   Size(kMaxDoctypeBytes)));
  return false;
}

void Decoder::DeclarePrefixes(const XML_Char** attributes) {
  for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
    if (const XML_Char* prefix = DeclaredPrefix(*attribute))
      prefixes_.push_back({prefix, attribute[1]});
  }
}

// The innermost declaration of prefix `name` that is in force, or null.
const Prefix* Decoder::FindPrefix(std::string_view name) const {
  for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it) {
    if (it->name == name) return it->uri.empty() ? nullptr : &*it;
  }
  return nullptr;
}

// The rule that `name` matches by its local part, or null: only a name with
// one colon whose prefix is declared (or is "xml") has a local part. A name
// is always matched as it stands first (FindExact).
template <class Rule>
const Rule* Decoder::FindByPrefix(std::span<const Rule> rules, const XML_Char* name) const {
  const XML_Char* colon = std::strchr(name, ':');
  if (colon == nullptr) return nullptr;
  const XML_Char* local = colon + 1;
  if (colon == name || *local == '\0' || std::strchr(local, ':') != nullptr) return nullptr;
  const std::string_view prefix(name, static_cast<std::size_t>(colon - name));
  if (prefix != "xml" && FindPrefix(prefix) == nullptr) return nullptr;
  return FindExact(rules, local);
}

void Decoder::Start(const XML_Char* name, const XML_Char** attributes) {
  if (Depth() >= kMaxDepth) {
    Fail(fmt::format("elements nest deeper than {} levels (the bound on nesting)", kMaxDepth));
    return;
  }
  if (sawDoctype_) {
    CheckStartTag(name, attributes);
    if (failed_) return;
  }
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return;
  }
  const std::size_t prefixesFrom = prefixes_.size();
  if (frames_.empty()) {
    DeclarePrefixes(attributes);
    StartRoot(name, attributes, prefixesFrom);
    return;
  }
  const Frame& parent = frames_.back();
  const ChildRule* rule = FindExact(parent.shape->children, name);
  bool prefixesDeclared = false;
  if (rule == nullptr && std::strchr(name, ':') != nullptr) {
    // The element may declare the prefix of its own name.
    DeclarePrefixes(attributes);
    prefixesDeclared = true;
    rule = FindByPrefix(parent.shape->children, name);
  }
  if (rule == nullptr) {
    DropPrefixesFrom(prefixesFrom);
    skipDepth_ = 1;
    return;
  }
  void* child = rule->enter(parent.record, capacityHint_);
  PushElement(*rule->shape, child, rule->name, attributes, prefixesFrom, prefixesDeclared);
}

// The root's name follows the same rule as every other name; its namespace
// is the one its prefix stands for, or else the default namespace that it
// declares itself.
void Decoder::StartRoot(const XML_Char* name, const XML_Char** attributes,
                        std::size_t prefixesFrom) {
  const std::string_view whole(name);
  bool matches = whole == rootName_;
  std::string_view space;
  if (const auto colon = whole.find(':'); !matches && colon != std::string_view::npos) {
    const std::string_view prefix = whole.substr(0, colon);
    const std::string_view local = whole.substr(colon + 1);
    const Prefix* declared = FindPrefix(prefix);
    if (local == rootName_ && (declared != nullptr || prefix == "xml")) {
      matches = true;
      space = declared != nullptr ? std::string_view(declared->uri) : kXmlNamespace;
    }
  } else {
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
      if (std::strcmp(*attribute, "xmlns") == 0) space = attribute[1];
    }
  }
  if (!matches) {
    Fail(fmt::format("root element is {}, expected {}", Quote(whole), rootName_));
    return;
  }
  rootOut_.Space = space;
  rootOut_.Local = rootName_;
  PushElement(rootShape_, record_, rootName_, attributes, prefixesFrom, true);
}

// Attributes are matched in one pass as they stand, which also records the
// element's prefix declarations. Only when a name with a colon matched
// nothing are they matched again, all in document order, now that every
// declaration of the element is known: the last of two attributes that fill
// one field wins, as written.
void Decoder::PushElement(const ElementShape& shape, void* record, std::string_view name,
                          const XML_Char** attributes, std::size_t prefixesFrom,
                          bool prefixesDeclared) {
  Frame& frame = frames_.emplace_back(Frame{&shape, record, name});
  frame.prefixesFrom = prefixesFrom;
  if (shape.text.locate != nullptr) {
    frame.textFrom = text_.size();
    frame.start = XML_GetCurrentByteIndex(parser_);
  }
  bool byPrefix = false;
  for (const XML_Char** attribute = attributes; *attribute != nullptr && !failed_; attribute += 2) {
    const XML_Char* attributeName = attribute[0];
    if (const AttributeRule* rule = FindExact(shape.attributes, attributeName)) {
      Store(rule->slot, record, attribute[1], frames_.back(), rule->name);
    } else if (const XML_Char* prefix = DeclaredPrefix(attributeName)) {
      if (!prefixesDeclared) prefixes_.push_back({prefix, attribute[1]});
    } else if (std::strchr(attributeName, ':') != nullptr) {
      byPrefix = true;
    }
  }
  if (!byPrefix) return;
  for (const XML_Char** attribute = attributes; *attribute != nullptr && !failed_; attribute += 2) {
    const AttributeRule* rule = FindExact(shape.attributes, attribute[0]);
    if (rule == nullptr) rule = FindByPrefix(shape.attributes, attribute[0]);
    if (rule != nullptr) Store(rule->slot, record, attribute[1], frames_.back(), rule->name);
  }
}

void Decoder::End() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return;
  }
  const Frame& frame = frames_.back();
  if (frame.shape->text.locate != nullptr) {
    Store(frame.shape->text, frame.record, std::string_view(text_).substr(frame.textFrom), frame,
          {});
    text_.resize(frame.textFrom);
  }
  DropPrefixesFrom(frame.prefixesFrom);
  frames_.pop_back();
  if (frames_.empty() && !failed_) rootDone_ = true;
}

void Decoder::Store(const Slot& slot, void* record, std::string_view value, const Frame& element,
                    std::string_view attribute) {
  void* field = slot.locate(record);
  if (slot.kind == ValueKind::kText) {
    static_cast<std::string*>(field)->assign(value);
    return;
  }
  std::int64_t number = 0;
  if (const std::string_view fault = ParseInteger(value, number); !fault.empty()) {
    if (attribute.empty()) {
      std::string what = fmt::format("element {}: {} {}", element.name, Quote(value), fault);
      if (element.start < 0 || static_cast<std::size_t>(element.start) > document_.size()) {
        Fail(std::move(what));  // the end tag's position, as the start's is unknown
      } else {
        const auto [line, column] = PositionAt(document_, static_cast<std::size_t>(element.start));
        Fail(line, column, std::move(what));
      }
    } else {
      // Attributes are stored while the parser is at their element's start tag.
      Fail(fmt::format("attribute {} of element {}: {} {}", attribute, element.name, Quote(value),
                       fault));
    }
    return;
  }
  *static_cast<std::int64_t*>(field) = number;
}

DocumentDecoder::DocumentDecoder(std::string_view rootName, const ElementShape& shape, void* record,
                                 XMLName& rootOut)
    : decoder_(std::make_unique<Decoder>(rootName, shape, record, rootOut)) {}

DocumentDecoder::~DocumentDecoder() = default;

char* DocumentDecoder::Buffer(std::size_t size) {
  return decoder_->Buffer(size);
}

void DocumentDecoder::ParseBuffer(std::size_t size, std::size_t capacityHint) {
  decoder_->ParseBuffer(size, capacityHint);
}

void DocumentDecoder::Parse(std::string_view document, std::size_t capacityHint) {
  decoder_->Parse(document, capacityHint);
}

ErrorValue DocumentDecoder::Result() const {
  return decoder_->Result();
}

}  // namespace tesk::xmldecode
