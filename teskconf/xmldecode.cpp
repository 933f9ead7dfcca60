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
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "sysio/text.h"

namespace tesk::xmldecode {
namespace {

// Expat reports a namespaced name as "<uri><separator><local>". The separator
// is a character that XML 1.0 never allows in a document, so it cannot be
// confused with a character of either part.
constexpr XML_Char kNamespaceSeparator = '\x01';

// Entity expansion bounds. Expat counts every byte that it processes, direct
// or produced by expanding entities; past the threshold the ratio of all bytes
// to the document's own bytes may not exceed the amplification. A
// configuration file needs neither, and an expansion bomb stops after at most
// about a megabyte of work.
constexpr float kMaxAmplification = 100.0F;
constexpr unsigned long long kAmplificationThreshold = 1ULL << 20;

// Expat takes its input length as an int.
constexpr std::size_t kMaxChunk = INT_MAX;

// A value as an error text shows it: quoted, control characters escaped so
// that the report stays on one line, and cut after 64 bytes so that a huge
// value cannot flood it.
std::string Quote(std::string_view value) {
  return sysio::Quote(value, {.maxBytes = 64, .escapeHighBytes = false});
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct QualifiedName {
  std::string_view space;
  std::string_view local;
};

QualifiedName SplitName(const XML_Char* name) {
  const std::string_view whole(name);
  const auto separator = whole.rfind(kNamespaceSeparator);
  if (separator == std::string_view::npos) return {{}, whole};
  return {whole.substr(0, separator), whole.substr(separator + 1)};
}

// Whether the NUL-terminated `name` is exactly `expected`.
bool NameIs(const XML_Char* name, std::string_view expected) {
  for (const char c : expected) {
    if (*name++ != c) return false;
  }
  return *name == '\0';
}

// The rule whose name is the local name of `name`, or null. Rule names never
// contain the namespace separator, so a name without a namespace is matched
// as it stands, and only a name that has one is split.
template <class Rule>
const Rule* FindRule(std::span<const Rule> rules, const XML_Char* name) {
  for (const Rule& rule : rules) {
    if (NameIs(name, rule.name)) return &rule;
  }
  const XML_Char* separator = std::strrchr(name, kNamespaceSeparator);
  if (separator == nullptr) return nullptr;
  for (const Rule& rule : rules) {
    if (NameIs(separator + 1, rule.name)) return &rule;
  }
  return nullptr;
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
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int isParameterEntity);
  static int XMLCALL OnNotStandalone(void* self);
  static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char* context,
                                      const XML_Char* base, const XML_Char* systemId,
                                      const XML_Char* publicId);

  void Start(const XML_Char* name, const XML_Char** attributes);
  void End();
  void PushElement(const ElementShape& shape, void* record, std::string_view name,
                   const XML_Char** attributes);
  // `attribute` is empty when the value is the element's own text.
  void Store(const Slot& slot, void* record, std::string_view value, const Frame& element,
             std::string_view attribute);

  bool TakesText() const {
    return skipDepth_ == 0 && !frames_.empty() && frames_.back().shape->text.locate != nullptr;
  }
  // The parser reports character data only while the innermost element takes
  // it: the white space between elements is never handed over at all.
  void FollowText() { XML_SetCharacterDataHandler(parser_, TakesText() ? OnText : nullptr); }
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
  // The text of the open elements that take theirs, innermost last: each
  // such frame owns the part from its textFrom on.
  std::string text_;
  bool rootDone_ = false;
  bool failed_ = false;
  std::string error_;
  std::exception_ptr outOfMemory_;
};

void Decoder::Create() {
  // Forcing UTF-8 also keeps expat from switching to an encoding that the
  // declaration names; OnXmlDecl refuses any other name.
  parserOwner_.reset(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parserOwner_) throw std::bad_alloc();
  parser_ = parserOwner_.get();

  XML_SetUserData(parser_, this);
  XML_SetXmlDeclHandler(parser_, OnXmlDecl);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
  XML_SetNotStandaloneHandler(parser_, OnNotStandalone);
  XML_SetExternalEntityRefHandler(parser_, OnExternalEntity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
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
    return MakeError(fmt::format("xml: line {}, column {}: {}", XML_GetCurrentLineNumber(parser_),
                                 XML_GetCurrentColumnNumber(parser_) + 1,
                                 XML_ErrorString(XML_GetErrorCode(parser_))));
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
                                int /*standalone*/) {
  Decoder& d = Of(self);
  if (d.Stopped()) return;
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
  if (d.Stopped() || !d.TakesText()) return;
  d.Guarded([&] { d.text_.append(text, static_cast<std::size_t>(length)); });
}

// Called for a reference to a general entity that was never declared, when
// the DTD might have declared it in a part that is not read. Dropping the
// reference would change the text silently.
void XMLCALL Decoder::OnSkippedEntity(void* self, const XML_Char* name, int isParameterEntity) {
  Decoder& d = Of(self);
  if (d.Stopped() || isParameterEntity != 0) return;
  d.Guarded([&] { d.Fail(fmt::format("entity {} is not declared in the document", Quote(name))); });
}

// Called when the DTD has an external subset or parameter entity references
// and the document does not declare standalone="yes". Such a DTD is never
// read here, and expat would then drop undeclared entity references in
// attribute values without telling anyone, so the document is refused.
int XMLCALL Decoder::OnNotStandalone(void* self) {
  Decoder& d = Of(self);
  d.Guarded(
      [&] { d.Fail("the DTD refers to declarations outside the document, which are never read"); });
  return XML_STATUS_ERROR;
}

// External entities are never fetched or read.
int XMLCALL Decoder::OnExternalEntity(XML_Parser parser, const XML_Char* /*context*/,
                                      const XML_Char* /*base*/, const XML_Char* systemId,
                                      const XML_Char* /*publicId*/) {
  Decoder& d = Of(XML_GetUserData(parser));
  d.Guarded([&] {
    d.Fail(fmt::format("external entity {} is never read",
                       Quote(systemId != nullptr ? systemId : "")));
  });
  return XML_STATUS_ERROR;
}

void Decoder::Start(const XML_Char* name, const XML_Char** attributes) {
  if (frames_.empty()) {
    const QualifiedName qname = SplitName(name);
    if (qname.local != rootName_) {
      Fail(fmt::format("root element is {}, expected {}", Quote(qname.local), rootName_));
      return;
    }
    rootOut_.Space = qname.space;
    rootOut_.Local = qname.local;
    PushElement(rootShape_, record_, rootName_, attributes);
    return;
  }
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return;
  }
  const Frame& parent = frames_.back();
  const ChildRule* rule = FindRule(parent.shape->children, name);
  if (rule == nullptr) {
    skipDepth_ = 1;
    return;
  }
  void* child = rule->enter(parent.record, capacityHint_);
  PushElement(*rule->shape, child, rule->name, attributes);
}

void Decoder::PushElement(const ElementShape& shape, void* record, std::string_view name,
                          const XML_Char** attributes) {
  Frame& frame = frames_.emplace_back(Frame{&shape, record, name});
  if (shape.text.locate != nullptr) {
    frame.textFrom = text_.size();
    frame.start = XML_GetCurrentByteIndex(parser_);
  }
  for (const XML_Char** attribute = attributes; *attribute != nullptr && !failed_; attribute += 2) {
    const AttributeRule* rule = FindRule(shape.attributes, attribute[0]);
    if (rule == nullptr) continue;
    Store(rule->slot, record, attribute[1], frames_.back(), rule->name);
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
