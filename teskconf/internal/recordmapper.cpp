#include "teskconf/internal/recordmapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sysio/decimal.h"
#include "teskconf/internal/xmlentities.h"

namespace tesk::xmldecode {
namespace {

// The namespace that the prefix "xml" stands for without a declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Whether the NUL-terminated `name` is exactly `expected`.
bool NameIs(const char* name, std::string_view expected) {
  for (const char c : expected) {
    if (*name++ != c) return false;
  }
  return *name == '\0';
}

// The rule named exactly `name`, or null. Rule names have no colon.
template <class Rule>
const Rule* FindExact(std::span<const Rule> rules, const char* name) {
  for (const Rule& rule : rules) {
    if (NameIs(name, rule.name)) return &rule;
  }
  return nullptr;
}

// The prefix that an attribute named `name` declares ("xmlns:p"), or null.
const char* DeclaredPrefix(const char* name) {
  if (name[0] != 'x' || std::strncmp(name, "xmlns:", 6) != 0 || name[6] == '\0') return nullptr;
  return name + 6;
}

// The colon of a name with exactly one, neither first nor last, in one pass
// over the name; null for any other name.
const char* OnlyColon(const char* name) {
  const char* colon = nullptr;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c != ':') continue;
    if (colon != nullptr) return nullptr;
    colon = c;
  }
  if (colon == name || (colon != nullptr && colon[1] == '\0')) return nullptr;
  return colon;
}

// The heap bytes that `text` holds beyond the string object itself.
std::size_t HeapBytes(const std::string& text) {
  static const std::size_t inPlace = std::string().capacity();
  return text.capacity() > inPlace ? text.capacity() + 1 : 0;
}

}  // namespace

sysio::Result<std::int64_t> ParseInteger(std::string_view value) {
  if (value.empty()) return 0;
  const auto first = std::find_if_not(value.begin(), value.end(), IsXmlSpace);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), IsXmlSpace).base();
  const std::string_view digits = first < last ? std::string_view(first, last) : "";
  sysio::Result<std::int64_t> number = sysio::ParseDecimal<std::int64_t>(digits);
  if (!number && number.error().code == ERANGE)
    return sysio::Error{ERANGE, "is out of the signed 64-bit range"};
  return number;
}

RecordMapper::RecordMapper(std::string_view rootName, const ElementShape& rootShape, void* record,
                           XMLName& rootOut, ParseSite& site, UnknownNames& unknown,
                           DecodeBudget& budget)
    : rootName_(rootName),
      rootShape_(rootShape),
      record_(record),
      rootOut_(rootOut),
      site_(site),
      unknown_(unknown),
      budget_(budget) {}

void RecordMapper::StartElement(const char* name, const char** attributes) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    Skip(name, attributes);
    return;
  }
  if (frames_.empty()) {
    StartRoot(name, attributes);
    return;
  }
  const Frame& parent = frames_.back();
  const std::size_t mark = scope_.Mark();
  const ChildRule* rule = FindExact(parent.shape->children, name);
  bool declared = false;
  if (rule == nullptr) {
    if (const char* colon = OnlyColon(name)) {
      // The element may declare the prefix of its own name.
      if (!Declare(attributes)) return;
      declared = true;
      rule = FindByPrefix(parent.shape->children, name, colon);
    }
  }
  if (rule == nullptr) {
    scope_.DropTo(mark);
    skipDepth_ = 1;
    Skip(name, attributes);
    return;
  }
  void* child = rule->enter(parent.record, capacityHint_, budget_);
  if (child == nullptr) {
    RecordFull();
    return;
  }
  Push(*rule->shape, child, rule->name, attributes, mark, declared);
}

// Nothing inside a skipped element is matched, so its prefix declarations
// do not matter; its names are handed on to be counted.
void RecordMapper::Skip(const char* name, const char** attributes) {
  unknown_.Element(name);
  for (const char** attribute = attributes; *attribute != nullptr && !site_.Failed();
       attribute += 2) {
    unknown_.Attribute(*attribute);
  }
}

// The root's name follows the same rule as every other name; its namespace
// is the one its prefix stands for, or else the default namespace that it
// declares itself.
void RecordMapper::StartRoot(const char* name, const char** attributes) {
  const std::size_t mark = scope_.Mark();
  if (!Declare(attributes)) return;
  const std::string_view whole(name);
  bool matches = whole == rootName_;
  std::string_view space;
  if (const auto colon = whole.find(':'); !matches && colon != std::string_view::npos) {
    const std::string_view prefix = whole.substr(0, colon);
    const std::string_view local = whole.substr(colon + 1);
    const std::string* declared = scope_.Find(prefix);
    if (local == rootName_ && (declared != nullptr || prefix == "xml")) {
      matches = true;
      space = declared != nullptr ? std::string_view(*declared) : kXmlNamespace;
    }
  } else {
    for (const char** attribute = attributes; *attribute != nullptr; attribute += 2) {
      if (std::strcmp(*attribute, "xmlns") == 0) space = attribute[1];
    }
  }
  if (!matches) {
    site_.Fail(fmt::format("root element is {}, expected {}", Quote(whole), rootName_));
    return;
  }
  rootOut_.Space = space;
  rootOut_.Local = rootName_;
  Push(rootShape_, record_, rootName_, attributes, mark, true);
}

// Attributes are matched in one pass as they stand, which also records the
// element's prefix declarations. Only when a name with a colon matched
// nothing are they matched again, all in document order, now that every
// declaration of the element is known: the last of two attributes that fill
// one field wins, as written.
void RecordMapper::Push(const ElementShape& shape, void* record, std::string_view name,
                        const char** attributes, std::size_t scopeMark, bool declared) {
  Frame& frame = frames_.emplace_back(Frame{&shape, record, name});
  frame.scopeMark = scopeMark;
  if (shape.text.locate != nullptr) {
    frame.textFrom = text_.size();
    frame.start = site_.ByteOffset();
  }
  bool byPrefix = false;
  for (const char** attribute = attributes; *attribute != nullptr && !site_.Failed();
       attribute += 2) {
    const char* attributeName = attribute[0];
    if (const AttributeRule* rule = FindExact(shape.attributes, attributeName)) {
      Store(rule->slot, record, attribute[1], frames_.back(), rule->name);
      continue;
    }
    unknown_.Attribute(attributeName);
    if (const char* prefix = DeclaredPrefix(attributeName)) {
      if (!declared && !Declare(prefix, attribute[1])) return;
    } else if (std::strchr(attributeName, ':') != nullptr) {
      byPrefix = true;
    }
  }
  if (!byPrefix) return;
  for (const char** attribute = attributes; *attribute != nullptr && !site_.Failed();
       attribute += 2) {
    const AttributeRule* rule = FindExact(shape.attributes, attribute[0]);
    if (rule == nullptr) {
      if (const char* colon = OnlyColon(attribute[0])) {
        rule = FindByPrefix(shape.attributes, attribute[0], colon);
      }
    }
    if (rule != nullptr) Store(rule->slot, record, attribute[1], frames_.back(), rule->name);
  }
}

void RecordMapper::EndElement() {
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
  scope_.DropTo(frame.scopeMark);
  frames_.pop_back();
  if (frames_.empty() && !site_.Failed()) rootEnded_ = true;
}

bool RecordMapper::Declare(const char** attributes) {
  for (const char** attribute = attributes; *attribute != nullptr; attribute += 2) {
    if (const char* prefix = DeclaredPrefix(*attribute)) {
      if (!Declare(prefix, attribute[1])) return false;
    }
  }
  return true;
}

bool RecordMapper::Declare(const char* prefix, const char* uri) {
  if (scope_.Declare(prefix, uri)) return true;
  site_.Fail(fmt::format(
      "more than {} namespace declarations are in force at once (the bound on namespace "
      "declarations)",
      kMaxPrefixDeclarations));
  return false;
}

template <class Rule>
const Rule* RecordMapper::FindByPrefix(std::span<const Rule> rules, const char* name,
                                       const char* colon) const {
  const std::string_view prefix(name, static_cast<std::size_t>(colon - name));
  if (prefix != "xml" && scope_.Find(prefix) == nullptr) return nullptr;
  return FindExact(rules, colon + 1);
}

void RecordMapper::RecordFull() {
  site_.Fail(BudgetCause(budget_.limit()));
}

void RecordMapper::Store(const Slot& slot, void* record, std::string_view value,
                         const Frame& element, std::string_view attribute) {
  void* field = slot.locate(record);
  if (slot.kind == ValueKind::kText) {
    auto& text = *static_cast<std::string*>(field);
    const std::size_t before = HeapBytes(text);
    // A string that grows takes the larger of the size asked for and twice
    // what it had: the budget must hold that before the text is stored.
    if (value.size() > text.capacity() &&
        !budget_.Fits(std::max(value.size(), 2 * text.capacity()) + 1 - before)) {
      RecordFull();
      return;
    }
    text.assign(value);
    (void)budget_.Take(HeapBytes(text) - before);
    return;
  }
  const sysio::Result<std::int64_t> number = ParseInteger(value);
  if (!number) {
    const std::string fault = number.error().Text();
    if (attribute.empty()) {
      // Placed at the start tag, which the end tag may be far from.
      site_.FailAt(element.start,
                   fmt::format("element {}: {} {}", element.name, Quote(value), fault));
    } else {
      // Attributes are stored while the parser is at their element's start tag.
      site_.Fail(fmt::format("attribute {} of element {}: {} {}", attribute, element.name,
                             Quote(value), fault));
    }
    return;
  }
  *static_cast<std::int64_t*>(field) = *number;
}

}  // namespace tesk::xmldecode
