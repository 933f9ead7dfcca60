// The document guard: what it lets through and what it stops, through the
// adapter with a small record that takes almost nothing, and the expat
// behaviours that it mirrors, each pinned on a bare parser set up as the
// adapter sets it up.
#include "teskconf/internal/documentguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "teskconf/internal/expatdtd.h"
#include "teskconf/internal/xmldecode.h"

namespace tesk::xmldecode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Root {
  std::string a;
  std::string v;
};
constexpr AttributeRule kRootAttributes[] = {Attribute<&Root::a>("a")};
constexpr ChildRule kRootChildren[] = {Value<&Root::v>("V")};
constexpr auto kRoot = Record<Root>(kRootAttributes, kRootChildren);

// The decoder's verdict: "" when the document loads, else its cause.
std::string Verdict(std::string_view document, Root* out = nullptr) {
  Root root;
  XMLName name;
  const ErrorValue error = Decode(document, "R", kRoot, root, name);
  if (out != nullptr) *out = root;
  return error != nullptr ? error->Text() : "";
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A bare expat parser, set up as the adapter sets one up (parameter entities
// parsed, an outside entity answered as read without reading it), that
// records what it reports.
class BareParser {
 public:
  explicit BareParser(const XML_Memory_Handling_Suite* memory = nullptr)
      : parser_(XML_ParserCreate_MM("UTF-8", memory, nullptr)) {
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_ALWAYS);
    XML_SetExternalEntityRefHandler(parser_, &AnswerOutsideEntity);
    XML_SetStartElementHandler(parser_, [](void* self, const XML_Char*, const XML_Char** atts) {
      for (; *atts != nullptr; atts += 2) Of(self).attributes.emplace_back(atts[1]);
    });
    XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* data, int length) {
      BareParser& p = Of(self);
      p.text.append(data, static_cast<std::size_t>(length));
      int offset = 0;
      int size = 0;
      const char* context = XML_GetInputContext(p.parser_, &offset, &size);
      p.textFromDocument = data >= context && data < context + size;
      p.textEvent.assign(context + offset,
                         static_cast<std::size_t>(XML_GetCurrentByteCount(p.parser_)));
    });
    XML_SetSkippedEntityHandler(parser_, [](void* self, const XML_Char* name, int) {
      Of(self).skipped.emplace_back(name);
    });
    XML_SetEntityDeclHandler(
        parser_, [](void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*,
                    const XML_Char*) { Of(self).declared.emplace_back(name); });
    XML_SetDefaultHandlerExpand(parser_, [](void* self, const XML_Char* data, int length) {
      Of(self).defaulted.emplace_back(data, static_cast<std::size_t>(length));
    });
  }
  ~BareParser() { XML_ParserFree(parser_); }
  BareParser(const BareParser&) = delete;
  BareParser& operator=(const BareParser&) = delete;

  // "" when expat accepts the document, else its own description.
  std::string Parse(std::string_view document) {
    if (XML_Parse(parser_, document.data(), static_cast<int>(document.size()), XML_TRUE) ==
        XML_STATUS_OK)
      return "";
    return XML_ErrorString(XML_GetErrorCode(parser_));
  }

  std::vector<std::string> attributes;  // every attribute value, in order
  std::string text;
  bool textFromDocument = true;  // of the last piece of text
  std::string textEvent;         // the bytes of the last text's event
  std::vector<std::string> skipped;
  std::vector<std::string> declared;
  std::vector<std::string> defaulted;

 private:
  static BareParser& Of(void* self) { return *static_cast<BareParser*>(self); }
  static int XMLCALL AnswerOutsideEntity(XML_Parser, const XML_Char* context, const XML_Char*,
                                         const XML_Char*, const XML_Char*) {
    return context == nullptr ? XML_STATUS_OK : XML_STATUS_ERROR;
  }
  XML_Parser parser_;
};

// [lenient references]: with an outside subset named, expat hands an
// undeclared reference in content to the skipped-entity handler and drops
// one in an attribute value without a word, unless the document is
// standalone; without an outside subset or parameter entity it refuses both.
TEST(ExpatAsMirrored, DropsAnUndeclaredReferenceInAnAttributeWhenTheDtdIsOutside) {
  {
    BareParser expat;
    EXPECT_EQ(expat.Parse(R"(<!DOCTYPE R SYSTEM "r.dtd"><R a="1&u;2">&u;</R>)"), "");
    EXPECT_THAT(expat.attributes, ElementsAre("12"));
    EXPECT_THAT(expat.skipped, ElementsAre("u"));
  }
  {
    BareParser expat;
    EXPECT_EQ(expat.Parse(R"(<!DOCTYPE R [<!ENTITY % p ""> %p;]><R a="1&u;2"/>)"), "");
    EXPECT_THAT(expat.attributes, ElementsAre("12"));
  }
  BareParser standalone;
  EXPECT_EQ(standalone.Parse(R"(<?xml version="1.0" standalone="yes"?>
                                <!DOCTYPE R SYSTEM "r.dtd"><R a="1&u;2"/>)"),
            "undefined entity");
  BareParser internal;
  EXPECT_EQ(internal.Parse(R"(<!DOCTYPE R [<!ENTITY e "x">]><R a="1&u;2"/>)"), "undefined entity");
}

TEST(DocumentGuard, RefusesWhatExpatDropsFromAnAttribute) {
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R SYSTEM "r.dtd"><R a="1&u;2"/>)"),
              HasSubstr("entity \"u\" is not declared in the document; its declaration could only "
                        "be outside it"));
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R [<!ENTITY % p ""> %p;]><R a="1&u;2"/>)"),
              HasSubstr("entity \"u\" is not declared in the document"));
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R SYSTEM "r.dtd" [<!ENTITY t "<X b='&u;'/>">]><R>&t;</R>)"),
              HasSubstr("entity \"u\" is not declared"));
  // Where expat refuses the reference itself, its own words stand.
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R [<!ENTITY e "x">]><R a="1&u;2"/>)"),
              HasSubstr("undefined entity"));
  Root root;
  EXPECT_EQ(Verdict(R"(<!DOCTYPE R SYSTEM "r.dtd" [<!ENTITY e "x">]><R a="1&e;2"/>)", &root), "");
  EXPECT_EQ(root.a, "1x2");
}

// [cut values]: a parameter entity that expat cannot read is left out of an
// entity value inside a parameter entity's text, without a word.
TEST(ExpatAsMirrored, LeavesAParameterEntityItCannotReadOutOfAnEntityValue) {
  BareParser expat;
  EXPECT_EQ(expat.Parse(R"(<!DOCTYPE R [<!ENTITY % p "<!ENTITY w 'a&#37;nope;b'>"> %p;]>
                           <R a="&w;"/>)"),
            "");
  EXPECT_THAT(expat.attributes, ElementsAre("ab"));
}

TEST(DocumentGuard, RefusesAReferenceToAValueThatLostText) {
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R [<!ENTITY % p "<!ENTITY w 'a&#37;nope;b'>"> %p;]>
                         <R a="&w;"/>)"),
              HasSubstr("entity \"w\" takes text from parameter entity \"nope\", which is not "
                        "declared in the document"));
}

// [ignored declarations]: after a parameter entity that is not read, expat
// hands the declarations that follow to the default handler, unless the
// document is standalone.
TEST(ExpatAsMirrored, IgnoresDeclarationsAfterAParameterEntityItCannotRead) {
  const std::string dtd = R"(<!DOCTYPE R [<!ENTITY % p SYSTEM "p.ent"> %p; <!ENTITY w "x">]><R/>)";
  BareParser expat;
  EXPECT_EQ(expat.Parse(dtd), "");
  EXPECT_THAT(expat.declared, ElementsAre("p"));
  EXPECT_THAT(expat.defaulted, ::testing::Contains("<!ENTITY"));
  BareParser standalone;
  EXPECT_EQ(standalone.Parse(R"(<?xml version="1.0" standalone="yes"?>)" + dtd), "");
  EXPECT_THAT(standalone.declared, ElementsAre("p", "w"));
}

TEST(DocumentGuard, NamesADeclarationThatExpatIgnored) {
  EXPECT_THAT(Verdict(R"(<!DOCTYPE R [<!ENTITY % p SYSTEM "p.ent"> %p; <!ENTITY w "x">]>
                         <R a="&w;"/>)"),
              HasSubstr("entity \"w\" is declared after a parameter entity that is never read"));
}

// [expansion events]: what an entity produces comes from memory outside the
// document, with the reference as the current event.
TEST(ExpatAsMirrored, HandsOverEntityTextWithTheReferenceAsTheEvent) {
  BareParser expat;
  EXPECT_EQ(expat.Parse(R"(<!DOCTYPE R [<!ENTITY e "xyz">]><R>&e;</R>)"), "");
  EXPECT_EQ(expat.text, "xyz");
  EXPECT_FALSE(expat.textFromDocument);
  EXPECT_EQ(expat.textEvent, "&e;");
}

TEST(DocumentGuard, CountsTheTextThatEntitiesProduceWhereverItGoes) {
  const std::string entity = "<!DOCTYPE R [<!ENTITY e \"" + std::string(1024, 'x') + "\">]>";
  EXPECT_EQ(Verdict(entity + "<R><X>" + Repeat("&e;", 1024) + "</X></R>"), "");
  EXPECT_THAT(Verdict(entity + "<R><X>" + Repeat("&e;", 1025) + "</X></R>"),
              HasSubstr("produce more than 1 MiB of text (the bound on expanded text)"));
}

// The reason names are counted: expat keeps every distinct element name it
// meets (its table of element types) until the parser goes, however often
// the name recurs.
std::size_t gExpatBytes = 0;
void* CountedMalloc(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  *block = size;
  gExpatBytes += size;
  return reinterpret_cast<char*>(block) + 16;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  gExpatBytes -= *block;
  std::free(block);
}
void* CountedRealloc(void* p, std::size_t size) {
  if (p == nullptr) return CountedMalloc(size);
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  gExpatBytes -= *block;
  block = static_cast<std::size_t*>(std::realloc(block, size + 16));
  *block = size;
  gExpatBytes += size;
  return reinterpret_cast<char*>(block) + 16;
}

TEST(ExpatAsMirrored, KeepsEveryDistinctNameItMeets) {
  const XML_Memory_Handling_Suite counted{&CountedMalloc, &CountedRealloc, &CountedFree};
  const auto bytesAfter = [&](const std::string& document) {
    gExpatBytes = 0;
    BareParser expat(&counted);
    EXPECT_EQ(expat.Parse(document), "");
    return gExpatBytes;
  };
  std::string distinct = "<R>";
  std::string repeated = "<R>";
  for (int i = 10000; i < 30000; ++i) {
    distinct += "<n" + std::to_string(i) + " a" + std::to_string(i) + "=''/>";
    repeated += "<n10000 a10000=''/>";
  }
  const std::size_t many = bytesAfter(distinct + "</R>");
  const std::size_t one = bytesAfter(repeated + "</R>");
  EXPECT_GT(many, one + 20000 * 2 * 16) << many << " " << one;
}

TEST(DocumentGuard, BoundsTheDistinctNamesThatNoRuleTakes) {
  const auto elements = [](int count) {
    std::string document = "<R><V/><V/>";
    for (int i = 0; i < count; ++i) document += "<n" + std::to_string(i) + "/><n0/>";
    return document + "</R>";
  };
  const auto attributes = [](int count) {
    std::string document = "<R a='1'>";
    for (int i = 0; i < count; ++i) document += "<X b" + std::to_string(i) + "=''/>";
    return document + "</R>";
  };
  // X counts as one more element name.
  EXPECT_EQ(Verdict(elements(4096)), "");
  EXPECT_THAT(Verdict(elements(4097)),
              HasSubstr("more than 4096 distinct element names besides the configuration's own "
                        "(the bound on element names)"));
  EXPECT_EQ(Verdict(attributes(4096)), "");
  EXPECT_THAT(Verdict(attributes(4097)),
              HasSubstr("more than 4096 distinct attribute names besides the configuration's own "
                        "(the bound on attribute names)"));
}

// One start tag reaches the decoder only once expat has stored all of it:
// what the parser allocates meanwhile is taken from what decoding may keep,
// which stops a tag of two million attributes (some 70 bytes of the
// parser's each, for 13 of the document) on the way, while a tag with one
// long value, which the parser copies, loads.
TEST(DocumentGuard, BoundsTheParsersOwnMemory) {
  std::string many = "<R><X";
  for (int i = 0; i < 2000000; ++i) many += " b" + std::to_string(i) + "=''";
  EXPECT_THAT(Verdict(many + "/></R>"),
              HasSubstr("of memory besides the document (the bound on what the record, the "
                        "parser and the names kept take together: 32 MiB plus three times the "
                        "document's size)"));
  Root root;
  EXPECT_EQ(Verdict("<R a='" + std::string(16 << 20, 'v') + "'/>", &root), "");
  EXPECT_EQ(root.a.size(), std::size_t{16} << 20);
}

}  // namespace
}  // namespace tesk::xmldecode
