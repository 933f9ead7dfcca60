// The adapter over expat: it owns the parser, accounts for the memory the
// parser takes, hands each event to the document guard and then to the
// record mapper, and places and keeps the first fault.
#include "teskconf/internal/xmldecode.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "teskconf/internal/documentguard.h"
#include "teskconf/internal/expatdtd.h"
#include "teskconf/internal/parsesite.h"
#include "teskconf/internal/recordmapper.h"

namespace tesk::xmldecode {

std::string SizeText(std::size_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string BudgetCause(std::size_t limit) {
  return fmt::format(
      "decoding needs more than {} of memory besides the document (the bound on what the record, "
      "the parser and the names kept take together: {} plus three times the document's size)",
      SizeText(limit), SizeText(kDecodeBaseBytes));
}

namespace {

// The parser's own guard on entity expansion, behind the guard's bound on
// the text that references produce. The parser counts every byte that it
// processes, of the document itself or of entity texts; once the total
// passes the threshold, the bytes of entity texts may come to at most a
// quarter of the document's own. This stops expansions that produce little
// text for a lot of work (references to empty entities, nested a
// thousandfold) after at most a quarter of the largest document's size in
// entity texts.
constexpr float kMaxAmplification = 1.25F;
constexpr unsigned long long kAmplificationThreshold = kExpansionWorkThreshold;

// Expat takes its input length as an int.
constexpr std::size_t kMaxChunk = INT_MAX;

// The account that a parser's allocations are charged to while it parses:
// the decoding's budget. The parser allocates through the functions below
// (its memory handling suite), which charge the account of the parser that
// the current thread is working for; what it allocates outside a parse (its
// creation, and the buffer that holds the document) is charged to nobody
// until a parse makes it grow.
struct ParserMemory {
  DecodeBudget& budget;
  bool refused = false;  // an allocation did not fit the budget

  bool Take(std::size_t more) {
    if (budget.Take(more)) return true;
    refused = true;
    return false;
  }
  void Give(std::size_t less) { budget.Give(less); }
};

thread_local ParserMemory* tParserMemory = nullptr;

// Makes `memory` the account of the parser calls on this thread for a scope.
class ParserMemoryScope {
 public:
  explicit ParserMemoryScope(ParserMemory& memory) : previous_(tParserMemory) {
    tParserMemory = &memory;
  }
  ~ParserMemoryScope() { tParserMemory = previous_; }
  ParserMemoryScope(const ParserMemoryScope&) = delete;
  ParserMemoryScope& operator=(const ParserMemoryScope&) = delete;

 private:
  ParserMemory* previous_;
};

// Each block starts with the account it was taken from and its size, so that
// it is given back to that account whichever thread frees it.
struct alignas(16) BlockHeader {
  ParserMemory* account;
  std::size_t size;
};

// What a block of `size` bytes costs: the header in front of it and the
// allocator's own word, rounded up to the allocator's 16 bytes. The parser
// makes millions of small blocks for a start tag of many attributes: counted
// by what they ask alone, they would take twice what the account says.
constexpr std::size_t kMaxBlock = std::numeric_limits<std::size_t>::max() / 2 - sizeof(BlockHeader);
std::size_t Cost(std::size_t size) {
  return (size + sizeof(BlockHeader) + sizeof(std::size_t) + 15) & ~std::size_t{15};
}

void* AllocateForParser(std::size_t size) {
  if (size > kMaxBlock) return nullptr;
  ParserMemory* account = tParserMemory;
  if (account != nullptr && !account->Take(Cost(size))) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) {
    if (account != nullptr) account->Give(Cost(size));
    return nullptr;
  }
  *header = {account, size};
  return header + 1;
}

void FreeForParser(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->account != nullptr) header->account->Give(Cost(header->size));
  std::free(header);
}

// A block keeps the account it was taken from, whoever reallocates it. One
// made outside a parse (with the parser, as the array of a start tag's
// attributes is) joins the account of the parse that makes it grow.
void* ReallocateForParser(void* block, std::size_t size) {
  if (block == nullptr) return AllocateForParser(size);
  if (size > kMaxBlock) return nullptr;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  ParserMemory* account = header->account;
  const std::size_t had = account != nullptr ? Cost(header->size) : 0;
  if (account == nullptr) account = tParserMemory;
  const std::size_t cost = Cost(size);
  if (account != nullptr && cost > had && !account->Take(cost - had)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
  if (moved == nullptr) {
    if (account != nullptr && cost > had) account->Give(cost - had);
    return nullptr;
  }
  *moved = {account, size};
  if (account != nullptr && cost < had) account->Give(had - cost);
  return moved + 1;
}

constexpr XML_Memory_Handling_Suite kParserMemorySuite = {&AllocateForParser, &ReallocateForParser,
                                                          &FreeForParser};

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

void FreeParser(XML_Parser parser) {
  XML_ParserFree(parser);
}
using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&FreeParser)>;

}  // namespace

class ExpatAdapter final : public ParseSite {
 public:
  ExpatAdapter(std::string_view rootName, const ElementShape& rootShape, void* record,
               XMLName& rootOut)
      : parser_(Create()),
        guard_(parser_.get(), *this, budget_),
        mapper_(rootName, rootShape, record, rootOut, *this, guard_, budget_) {
    Install();
  }

  char* Buffer(std::size_t size);
  void ParseBuffer(std::size_t size, std::size_t capacityHint);
  void Parse(std::string_view document, std::size_t capacityHint);
  ErrorValue Result() const;

  // ParseSite
  std::int64_t ByteOffset() const override { return XML_GetCurrentByteIndex(parser_.get()); }
  void Fail(std::string what) override {
    Fail(XML_GetCurrentLineNumber(parser_.get()), XML_GetCurrentColumnNumber(parser_.get()),
         std::move(what));
  }
  void FailAt(std::int64_t offset, std::string what) override;
  bool Failed() const override { return failed_; }

 private:
  ParserPtr Create();
  void Install();
  void Begin(std::string_view document, std::size_t capacityHint);
  void Finish();
  bool ParseChunk(std::size_t size, bool last);
  void Fail(XML_Size line, XML_Size column, std::string what);

  static ExpatAdapter& Of(void* userData) { return *static_cast<ExpatAdapter*>(userData); }
  // Nothing after the first fault or the root's end is looked at.
  bool Stopped() const { return failed_ || mapper_.RootEnded() || outOfMemory_ != nullptr; }
  // The parser reports character data only while the innermost element takes
  // it, or while text produced by entities must be counted: the white space
  // between the elements of an ordinary document is never handed over.
  void FollowText() {
    XML_SetCharacterDataHandler(parser_.get(),
                                guard_.WatchesText() || mapper_.TakesText() ? OnText : nullptr);
  }
  // Runs a handler's work so that no exception crosses the parser's C
  // frames: running out of memory stops the parser, and the parse raises it
  // again once the parser has returned.
  template <class F>
  void Guarded(F&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      outOfMemory_ = std::current_exception();
      XML_StopParser(parser_.get(), XML_FALSE);
    }
  }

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

  // Declared first, so that the parser gives its memory back before the
  // account goes.
  DecodeBudget budget_;
  ParserMemory memory_{budget_};
  ParserPtr parser_;
  DocumentGuard guard_;
  RecordMapper mapper_;
  std::string_view document_;  // the whole document being decoded
  char* buffer_ = nullptr;     // the parser's buffer that Buffer handed out
  bool parseFailed_ = false;   // expat reported a fault of its own
  bool failed_ = false;
  std::string error_;
  std::exception_ptr outOfMemory_;
};

ParserPtr ExpatAdapter::Create() {
  // Forcing UTF-8 also keeps expat from switching to an encoding that the
  // declaration names; the guard refuses any other name. Namespaces are not
  // processed by the parser: a prefix that no element declares must leave a
  // plain name, not a fault (the mapper matches prefixes itself).
  ParserPtr parser(XML_ParserCreate_MM("UTF-8", &kParserMemorySuite, nullptr), &FreeParser);
  if (!parser) throw std::bad_alloc();
  return parser;
}

void ExpatAdapter::Install() {
  XML_Parser parser = parser_.get();
  XML_SetUserData(parser, this);
  XML_SetXmlDeclHandler(parser, OnXmlDecl);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetDoctypeDeclHandler(parser, OnStartDoctype, OnEndDoctype);
  XML_SetEntityDeclHandler(parser, OnEntityDecl);
  XML_SetSkippedEntityHandler(parser, OnSkippedEntity);
  XML_SetExternalEntityRefHandler(parser, OnExternalEntity);
  // Parameter entities declared in the document are expanded; an outside
  // DTD or parameter entity is answered without reading anything (see
  // DocumentGuard::ExternalEntity).
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_ALWAYS);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThreshold);
}

char* ExpatAdapter::Buffer(std::size_t size) {
  void* buffer = size <= kMaxChunk ? XML_GetBuffer(parser_.get(), static_cast<int>(size)) : nullptr;
  if (buffer == nullptr) throw std::bad_alloc();
  buffer_ = static_cast<char*>(buffer);
  return buffer_;
}

void ExpatAdapter::Begin(std::string_view document, std::size_t capacityHint) {
  document_ = document;
  budget_ = DecodeBudget(DecodeLimit(document.size()));
  mapper_.Begin(capacityHint);
}

// Parses the `size` bytes in the parser's buffer; what the parser allocates
// meanwhile is taken from the decoding's budget.
bool ExpatAdapter::ParseChunk(std::size_t size, bool last) {
  const ParserMemoryScope scope(memory_);
  return XML_ParseBuffer(parser_.get(), static_cast<int>(size), last ? XML_TRUE : XML_FALSE) ==
         XML_STATUS_OK;
}

// The document is always handed to the parser whole and final, and the
// parser is not stopped when the root element ends: expat then never counts
// lines over the text it has parsed, which would cost it a second pass. What
// follows the root is still never looked at: handlers after it are ignored,
// and so is a fault that expat finds there (see Result).
void ExpatAdapter::ParseBuffer(std::size_t size, std::size_t capacityHint) {
  Begin({buffer_, size}, capacityHint);
  parseFailed_ = !ParseChunk(size, true);
  Finish();
}

// The caller's document is copied into the parser's buffer, as expat's own
// XML_Parse would do, in pieces that expat can take.
void ExpatAdapter::Parse(std::string_view document, std::size_t capacityHint) {
  Begin(document, capacityHint);
  bool ok = true;
  do {
    const std::size_t size = std::min(document.size(), kMaxChunk);
    char* buffer = Buffer(std::max<std::size_t>(size, 1));
    std::memcpy(buffer, document.data(), size);
    document.remove_prefix(size);
    ok = ParseChunk(size, document.empty());
  } while (ok && !document.empty());
  parseFailed_ = !ok;
  Finish();
}

void ExpatAdapter::Finish() {
  if (outOfMemory_ != nullptr) std::rethrow_exception(outOfMemory_);
}

ErrorValue ExpatAdapter::Result() const {
  if (failed_) return MakeError(error_);
  if (mapper_.RootEnded()) return nullptr;  // whatever follows the root's end is not looked at
  if (parseFailed_) {
    const XML_Error code = XML_GetErrorCode(parser_.get());
    std::string what;
    if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
      what = fmt::format(
          "entity references take more than a quarter of the document's size to expand (the "
          "bound on expansion work once the parser has processed {})",
          SizeText(kExpansionWorkThreshold));
    } else if (code == XML_ERROR_NO_MEMORY && memory_.refused) {
      what = BudgetCause(budget_.limit());
    } else {
      what = XML_ErrorString(code);
    }
    return MakeError(fmt::format("xml: line {}, column {}: {}",
                                 XML_GetCurrentLineNumber(parser_.get()),
                                 XML_GetCurrentColumnNumber(parser_.get()) + 1, what));
  }
  // A final parse succeeds only after a complete root element; getting here
  // means expat changed that contract.
  return MakeError("xml: the document ended without a complete root element");
}

void ExpatAdapter::FailAt(std::int64_t offset, std::string what) {
  if (offset < 0 || static_cast<std::size_t>(offset) > document_.size()) {
    Fail(std::move(what));  // the current event's position, as the offset's is unknown
    return;
  }
  const auto [line, column] = PositionAt(document_, static_cast<std::size_t>(offset));
  Fail(line, column, std::move(what));
}

void ExpatAdapter::Fail(XML_Size line, XML_Size column, std::string what) {
  if (failed_) return;
  failed_ = true;
  error_ = fmt::format("xml: line {}, column {}: {}", line, column + 1, what);
  XML_StopParser(parser_.get(), XML_FALSE);
}

void XMLCALL ExpatAdapter::OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                     int standalone) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] { a.guard_.XmlDecl(version, encoding, standalone); });
}

void XMLCALL ExpatAdapter::OnStart(void* self, const XML_Char* name, const XML_Char** attributes) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] {
    a.guard_.StartElement(name, attributes);
    if (!a.failed_) a.mapper_.StartElement(name, attributes);
  });
  a.FollowText();
}

void XMLCALL ExpatAdapter::OnEnd(void* self, const XML_Char* /*name*/) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] {
    a.guard_.EndElement();
    a.mapper_.EndElement();
  });
  a.FollowText();
}

void XMLCALL ExpatAdapter::OnText(void* self, const XML_Char* text, int length) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] {
    const auto size = static_cast<std::size_t>(length);
    a.guard_.Text(text, size);
    if (!a.Stopped() && a.mapper_.TakesText()) a.mapper_.Text({text, size});
  });
}

// Installed only once a document type declaration has begun.
void XMLCALL ExpatAdapter::OnDefault(void* self, const XML_Char* text, int length) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped() || length <= 0) return;
  a.Guarded([&] { a.guard_.Default(text, static_cast<std::size_t>(length)); });
}

void XMLCALL ExpatAdapter::OnStartDoctype(void* self, const XML_Char* /*name*/,
                                          const XML_Char* systemId, const XML_Char* /*publicId*/,
                                          int /*hasInternalSubset*/) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.guard_.StartDoctype(systemId);
  XML_SetDefaultHandlerExpand(a.parser_.get(), OnDefault);
  a.FollowText();
}

void XMLCALL ExpatAdapter::OnEndDoctype(void* self) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] { a.guard_.EndDoctype(); });
}

void XMLCALL ExpatAdapter::OnEntityDecl(void* self, const XML_Char* name, int isParameterEntity,
                                        const XML_Char* value, int length, const XML_Char* /*base*/,
                                        const XML_Char* systemId, const XML_Char* /*publicId*/,
                                        const XML_Char* notationName) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] {
    a.guard_.EntityDecl(name, isParameterEntity != 0, value, length, systemId, notationName);
  });
}

void XMLCALL ExpatAdapter::OnSkippedEntity(void* self, const XML_Char* name,
                                           int isParameterEntity) {
  ExpatAdapter& a = Of(self);
  if (a.Stopped()) return;
  a.Guarded([&] { a.guard_.SkippedEntity(name, isParameterEntity != 0); });
}

int XMLCALL ExpatAdapter::OnExternalEntity(XML_Parser parser, const XML_Char* context,
                                           const XML_Char* /*base*/, const XML_Char* systemId,
                                           const XML_Char* /*publicId*/) {
  ExpatAdapter& a = Of(XML_GetUserData(parser));
  if (a.Stopped()) return XML_STATUS_ERROR;
  bool goOn = false;
  a.Guarded([&] { goOn = a.guard_.ExternalEntity(context, systemId); });
  return goOn ? XML_STATUS_OK : XML_STATUS_ERROR;
}

DocumentDecoder::DocumentDecoder(std::string_view rootName, const ElementShape& shape, void* record,
                                 XMLName& rootOut)
    : adapter_(std::make_unique<ExpatAdapter>(rootName, shape, record, rootOut)) {}

DocumentDecoder::~DocumentDecoder() = default;

char* DocumentDecoder::Buffer(std::size_t size) {
  return adapter_->Buffer(size);
}

void DocumentDecoder::ParseBuffer(std::size_t size, std::size_t capacityHint) {
  adapter_->ParseBuffer(size, capacityHint);
}

void DocumentDecoder::Parse(std::string_view document, std::size_t capacityHint) {
  adapter_->Parse(document, capacityHint);
}

ErrorValue DocumentDecoder::Result() const {
  return adapter_->Result();
}

}  // namespace tesk::xmldecode
