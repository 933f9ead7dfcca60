// The record mapper and its namespace scope on their own: events are handed
// to them directly, without a parser.
#include "teskconf/internal/recordmapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "teskconf/internal/namespacescope.h"

namespace tesk::xmldecode {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Item {
  std::string name;
  std::int64_t size = 0;
};

// Has a field for each kind of rule in the tables below: an attribute, a repeated child, a single
// child, and the text of an element as a string and as an integer.
struct Doc {
  std::string version;
  std::vector<Item> items;
  Item one;
  std::string text;
  std::int64_t count = 0;
};

constexpr AttributeRule kItemAttributes[] = {Attribute<&Item::name>("name"),
                                             Attribute<&Item::size>("size")};
constexpr auto kItem = Record<Item>(kItemAttributes, {});
constexpr AttributeRule kDocAttributes[] = {Attribute<&Doc::version>("version")};
constexpr ChildRule kDocChildren[] = {
    Repeated<&Doc::items>("ITEM", kItem),
    Child<&Doc::one>("ONE", kItem),
    Value<&Doc::text>("TEXT"),
    Value<&Doc::count>("COUNT"),
};
constexpr auto kDoc = Record<Doc>(kDocAttributes, kDocChildren);

// Records the first fault and where it was placed.
class FakeSite final : public ParseSite {
 public:
  std::int64_t offset = 0;  // what ByteOffset answers
  std::string fault;
  std::int64_t faultAt = -1;  // -1: at the current event

  std::int64_t ByteOffset() const override { return offset; }
  void Fail(std::string what) override { FailAt(-1, std::move(what)); }
  void FailAt(std::int64_t at, std::string what) override {
    // Later faults are dropped, so a test sees the one that started the trouble and not what
    // followed from it.
    if (!fault.empty()) return;
    fault = std::move(what);
    faultAt = at;
  }
  bool Failed() const override { return !fault.empty(); }
};

class RecordedNames final : public UnknownNames {
 public:
  std::vector<std::string> elements;
  std::vector<std::string> attributes;
  void Element(std::string_view name) override { elements.emplace_back(name); }
  void Attribute(std::string_view name) override { attributes.emplace_back(name); }
};

// A mapper of a Doc, and a way to hand it events.
class Mapping : public ::testing::Test {
 protected:
  void Begin() { mapper_.Begin(0); }
  // Attributes go to the mapper as a flat run of name, value, name, value, ended by a null
  // pointer. The array lives only until this call returns.
  void Start(const char* name, std::initializer_list<const char*> attributes = {}) {
    std::vector<const char*> list(attributes);
    list.push_back(nullptr);
    mapper_.StartElement(name, list.data());
  }
  void Text(std::string_view text) {
    // A failed ASSERT here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(mapper_.TakesText());
    mapper_.Text(text);
  }
  void End() { mapper_.EndElement(); }
  // A whole element with no children.
  void Empty(const char* name, std::initializer_list<const char*> attributes = {}) {
    Start(name, attributes);
    End();
  }

  Doc doc_;
  XMLName root_;
  FakeSite site_;
  RecordedNames names_;
  DecodeBudget budget_{DecodeLimit(0)};
  // Declared last because it is built from the members above: they are constructed before it and
  // destroyed after it.
  RecordMapper mapper_{"DOC", kDoc.element, &doc_, root_, site_, names_, budget_};
};

// White space is kept in a string field but trimmed around an integer: " x" and "y " join to " xy
// " across the nested B, while " -12\n" gives -12.
TEST_F(Mapping, FillsFieldsByTheTables) {
  Begin();
  Start("DOC", {"version", "7"});
  Empty("ITEM", {"name", "a", "size", "2"});
  Empty("ITEM", {"name", "b"});
  Start("TEXT");
  Text(" x");
  Start("B");  // the text of a nested element is not part of the value
  EXPECT_FALSE(mapper_.TakesText());
  End();
  Text("y ");
  End();
  Start("COUNT");
  Text(" -12\n");
  End();
  EXPECT_FALSE(mapper_.RootEnded());
  End();
  ASSERT_EQ(site_.fault, "");
  EXPECT_TRUE(mapper_.RootEnded());
  EXPECT_EQ(root_.Local, "DOC");
  EXPECT_EQ(doc_.version, "7");
  ASSERT_EQ(doc_.items.size(), 2U);
  EXPECT_EQ(doc_.items[0].name, "a");
  EXPECT_EQ(doc_.items[0].size, 2);
  EXPECT_EQ(doc_.items[1].name, "b");
  EXPECT_EQ(doc_.text, " xy ");
  EXPECT_EQ(doc_.count, -12);
}

// Names inside a skipped element are handed on too, even those the tables know elsewhere: the
// "name" in the list comes from the ITEM inside X, not from the second ITEM, whose "name" fills a
// field. A namespace declaration is handed on like an attribute that nothing takes.
TEST_F(Mapping, HandsOnTheNamesItTakesNothingFrom) {
  Begin();
  Start("DOC", {"version", "1", "extra", "e"});
  Start("X", {"a", "1"});
  Empty("ITEM", {"name", "hidden"});  // inside a skipped element: skipped too
  End();
  Empty("ITEM", {"name", "n", "other", "o", "xmlns:p", "urn:p"});
  End();
  EXPECT_EQ(site_.fault, "");
  EXPECT_THAT(names_.elements, ElementsAre("X", "ITEM"));
  EXPECT_THAT(names_.attributes, ElementsAre("extra", "a", "name", "other", "xmlns:p"));
  ASSERT_EQ(doc_.items.size(), 1U);
  EXPECT_EQ(doc_.items[0].name, "n");
}

// The root's name is compared with case.
TEST_F(Mapping, RefusesAnotherRoot) {
  Begin();
  Start("doc");
  EXPECT_EQ(site_.fault, "root element is \"doc\", expected DOC");
}

// A prefix counts only while it is declared: q:ITEM is not taken as an ITEM, which leaves two
// items. The prefix xml needs no declaration, and a name with two colons matches nothing, so "p
// again" stays.
TEST_F(Mapping, MatchesDeclaredPrefixesByTheLocalPart) {
  Begin();
  Start("d:DOC", {"xmlns:d", "urn:d", "xmlns:p", "urn:p"});
  Empty("p:ITEM", {"p:name", "prefixed", "xml:size", "3"});
  Empty("q:ITEM", {"name", "undeclared"});
  // o:size comes before the declaration of o in the same tag and still matches, so the
  // declarations of a tag have to be taken before its attributes are matched.
  Empty("ITEM", {"name", "own", "o:size", "4", "xmlns:o", "urn:o"});
  Start("ONE", {"xmlns:p", ""});  // takes p back inside ONE
  End();
  // The end of the first ONE brought back the p that DOC declares, so p:name matches again.
  Empty("ONE", {"p:name", "p again", "a:b:name", "two colons"});
  End();
  ASSERT_EQ(site_.fault, "");
  EXPECT_EQ(root_.Space, "urn:d");
  EXPECT_EQ(root_.Local, "DOC");
  ASSERT_EQ(doc_.items.size(), 2U);
  EXPECT_EQ(doc_.items[0].name, "prefixed");
  EXPECT_EQ(doc_.items[0].size, 3);
  EXPECT_EQ(doc_.items[1].name, "own");
  EXPECT_EQ(doc_.items[1].size, 4);
  EXPECT_EQ(doc_.one.name, "p again");
}

// The declarations of the open elements count, and go with their element.
TEST_F(Mapping, BoundsTheNamespaceDeclarationsInForce) {
  std::vector<std::string> declarations;
  // Starts at 1 to make one declaration fewer than the bound: with 1024 as the bound, DOC holds
  // 1023 and one place is left for a child.
  for (std::size_t i = 1; i < kMaxPrefixDeclarations; ++i) {
    declarations.push_back("xmlns:p" + std::to_string(i));
    declarations.push_back("urn:p");
  }
  std::vector<const char*> attributes;
  // The pointers are taken in a second pass, since a growing vector moves its strings, and a short
  // string may carry its characters with it.
  for (const std::string& text : declarations) attributes.push_back(text.c_str());
  attributes.push_back(nullptr);
  Begin();
  mapper_.StartElement("DOC", attributes.data());
  Empty("ONE", {"xmlns:a", "urn:a"});  // as many as may be in force
  Empty("ONE", {"xmlns:b", "urn:b"});  // again, once the first has gone
  EXPECT_EQ(site_.fault, "");
  // Two more on top of DOC's 1023 would make 1025, so the second one is refused.
  Empty("ITEM", {"xmlns:a", "urn:a", "xmlns:b", "urn:b"});
  EXPECT_EQ(site_.fault,
            "more than 1024 namespace declarations are in force at once (the bound on namespace "
            "declarations)");
}

// Entries, the moment a list moves to larger room, and texts all take from
// the record's budget; entries never take more than it holds.
TEST_F(Mapping, BoundsTheBytesTheRecordTakes) {
  // With empty texts the room for the entries is what fills the budget; with 1000-byte names it is
  // mostly the texts.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"empty entries", ""}, {"entries with long texts", std::string(1000, 'n')}};
  for (const auto& c : cases) {
    Doc doc;
    XMLName root;
    FakeSite site;
    RecordedNames names;
    // A document size of 1000 adds only 3000 bytes to the 32 MiB, so the fault still shows 32.0
    // MiB.
    DecodeBudget budget(DecodeLimit(1000));
    RecordMapper mapper("DOC", kDoc.element, &doc, root, site, names, budget);
    mapper.Begin(0);
    const char* attributes[] = {"name", c.text.c_str(), nullptr};
    const char* none[] = {nullptr};
    mapper.StartElement("DOC", none);
    std::size_t entries = 0;
    // The count ends the loop should the bound never act; the check of the fault then fails
    // instead of the test running on.
    while (!site.Failed() && entries < 10'000'000) {
      mapper.StartElement("ITEM", attributes);
      mapper.EndElement();
      ++entries;
    }
    EXPECT_THAT(site.fault,
                HasSubstr("decoding needs more than 32.0 MiB of memory besides the document (the "
                          "bound on what the record, the parser and the names kept take together: "
                          "32 MiB plus three times the document's size)"))
        << c.name;
    EXPECT_LE(budget.used(), DecodeLimit(1000)) << c.name;
    // More than half the limit must be in use by then, so a mapper that refuses far too early does
    // not pass.
    EXPECT_GT(budget.used(), DecodeLimit(1000) / 2) << c.name;
    std::size_t taken = 0;  // what the entries and their texts take
    for (const Item& item : doc.items) {
      // An empty name counts as nothing: its capacity may be room inside the string object, which
      // sizeof(Item) already covers. The 1 is for the terminating null.
      taken += sizeof(Item) + (item.name.empty() ? 0 : item.name.capacity() + 1);
    }
    EXPECT_LE(taken, budget.used()) << c.name;
  }
}

// The offset moves from 17 at the start tag to 40 before the end tag. The fault must carry 17, so
// the mapper has to remember where the element began.
TEST_F(Mapping, PlacesAnIntegerFaultOfAnElementAtItsStartTag) {
  Begin();
  Start("DOC");
  site_.offset = 17;
  Start("COUNT");
  Text("12x");
  site_.offset = 40;
  End();
  EXPECT_EQ(site_.fault, "element COUNT: \"12x\" is not a decimal integer");
  EXPECT_EQ(site_.faultAt, 17);
}

// An attribute is read while its start tag is the current event, so no offset needs to be given
// and faultAt stays -1.
TEST_F(Mapping, PlacesAnIntegerFaultOfAnAttributeAtTheCurrentEvent) {
  Begin();
  Start("DOC");
  Empty("ITEM", {"size", "1.5"});
  EXPECT_EQ(site_.fault, "attribute size of element ITEM: \"1.5\" is not a decimal integer");
  EXPECT_EQ(site_.faultAt, -1);
}

// The marks are 1 after the outer p and 3 after the inner p and q. Dropping to 3 removes the empty
// p and uncovers urn:inner; dropping to 1 removes q and the inner p.
TEST(NamespaceScope, FindsTheInnermostDeclarationUntilItsElementEnds) {
  NamespaceScope scope(8);
  EXPECT_EQ(scope.Find("p"), nullptr);
  ASSERT_TRUE(scope.Declare("p", "urn:outer"));
  const std::size_t outer = scope.Mark();
  ASSERT_TRUE(scope.Declare("p", "urn:inner"));
  ASSERT_TRUE(scope.Declare("q", "urn:q"));
  EXPECT_EQ(*scope.Find("p"), "urn:inner");
  const std::size_t taken = scope.Mark();
  ASSERT_TRUE(scope.Declare("p", ""));
  // This null answer is cached for p; the next lookup of p finds urn:inner only because DropTo
  // discards the cache.
  EXPECT_EQ(scope.Find("p"), nullptr);
  scope.DropTo(taken);
  EXPECT_EQ(*scope.Find("p"), "urn:inner");
  scope.DropTo(outer);
  EXPECT_EQ(*scope.Find("p"), "urn:outer");
  EXPECT_EQ(scope.Find("q"), nullptr);
  scope.DropTo(0);
  EXPECT_EQ(scope.Find("p"), nullptr);
  EXPECT_EQ(scope.size(), 0U);
}

// A second declaration of the same prefix takes a place of its own, so a alone fills a bound of 2.
// A refused Declare changes nothing: a still gives "2" and b stays unknown until DropTo(1) frees a
// place.
TEST(NamespaceScope, RefusesDeclarationsPastItsBound) {
  NamespaceScope scope(2);
  EXPECT_TRUE(scope.Declare("a", "1"));
  EXPECT_TRUE(scope.Declare("a", "2"));
  EXPECT_FALSE(scope.Declare("b", "3"));
  EXPECT_EQ(*scope.Find("a"), "2");
  EXPECT_EQ(scope.Find("b"), nullptr);
  scope.DropTo(1);
  EXPECT_TRUE(scope.Declare("b", "3"));
}

// An empty text is 0, but white space alone is refused. 9223372036854775808 is 2^63, one more than
// the largest signed 64-bit value, and gets a reason of its own.
TEST(ParseInteger, GivesTheReason) {
  EXPECT_EQ(*ParseInteger(" 42\t"), 42);
  EXPECT_EQ(*ParseInteger(""), 0);
  EXPECT_EQ(ParseInteger(" \n").error().Text(), "is not a decimal integer");
  EXPECT_EQ(ParseInteger("4 2").error().Text(), "is not a decimal integer");
  EXPECT_EQ(ParseInteger("9223372036854775808").error().Text(),
            "is out of the signed 64-bit range");
}

}  // namespace
}  // namespace tesk::xmldecode
