/*
 * Turns a record into text by walking its rule tables: ShowRecord gives a plain listing,
 * WriteDocument gives an indented XML element. Both reach fields only through the slots' locate
 * and children only through each rule's count and entry, so the same shape must describe the
 * record passed in. The listing shows zero and empty fields, while the document leaves them out,
 * guided by IsEmpty and HasContent. The helpers append to one output string and recurse as the
 * shapes nest.
 */
#include "teskconf/internal/recordtext.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace tesk::xmldecode {
namespace {

// The field that `slot` names in `record`; reading only.
const void* Field(const Slot& slot, const void* record) {
  // locate takes a mutable pointer, hence the cast; the result is const again, so callers here can
  // only read.
  return slot.locate(const_cast<void*>(record));
}

// Writes text as it stands. The document path escapes text itself and comes here just for
// integers, whose digits and sign need no escaping.
void AppendValue(std::string& out, const Slot& slot, const void* record) {
  const void* field = Field(slot, record);
  if (slot.kind == ValueKind::kText) {
    out += *static_cast<const std::string*>(field);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const std::int64_t*>(field));
  }
}

bool IsEmpty(const Slot& slot, const void* record) {
  const void* field = Field(slot, record);
  return slot.kind == ValueKind::kText ? static_cast<const std::string*>(field)->empty()
                                       : *static_cast<const std::int64_t*>(field) == 0;
}

// An element whose whole content is its character data: it stands for one
// value of its parent.
bool IsValue(const ElementShape& shape) {
  return shape.attributes.empty() && shape.children.empty() && shape.text.locate != nullptr;
}

// The attributes, text and children of one element after its name, each
// after a space: name=value, text=value, CHILD(...) for a record.
void AppendInline(std::string& out, const ElementShape& shape, const void* record, bool listsToo) {
  for (const AttributeRule& rule : shape.attributes) {
    fmt::format_to(std::back_inserter(out), " {}=", rule.name);
    AppendValue(out, rule.slot, record);
  }
  if (shape.text.locate != nullptr) {
    out += " text=";
    AppendValue(out, shape.text, record);
  }
  for (const ChildRule& rule : shape.children) {
    // Lists are left out when AppendLines is the caller, since it gives their entries lines of
    // their own. Inside parentheses there are no such lines, so the recursive call passes true.
    if (rule.repeated && !listsToo) continue;
    for (std::size_t i = 0; i < rule.count(record); ++i) {
      const void* child = rule.entry(record, i);
      if (IsValue(*rule.shape)) {
        fmt::format_to(std::back_inserter(out), " {}=", rule.name);
        AppendValue(out, rule.shape->text, child);
        continue;
      }
      fmt::format_to(std::back_inserter(out), " {}(", rule.name);
      const std::size_t from = out.size();
      AppendInline(out, *rule.shape, child, true);
      // Every piece begins with a space, so " B(" followed by " a=1 c=2" becomes " B(a=1 c=2)". A
      // child that adds nothing stays " B()", which is why the size is compared first.
      if (out.size() > from) out.erase(from, 1);  // no space after the parenthesis
      out += ')';
    }
  }
}

// `prefix` then the element's inline part; then a line of its own for each
// entry of a list that it holds.
void AppendLines(std::string& out, const std::string& prefix, const ElementShape& shape,
                 const void* record) {
  out += prefix;
  AppendInline(out, shape, record, false);
  out += '\n';
  for (const ChildRule& rule : shape.children) {
    if (!rule.repeated) continue;
    for (std::size_t i = 0; i < rule.count(record); ++i) {
      // The prefix grows with each level: under "A", the entries of list B start with "A B", and
      // those of a list C inside them with "A B C".
      AppendLines(out, fmt::format("{} {}", prefix, rule.name), *rule.shape, rule.entry(record, i));
    }
  }
}

// Escapes `text` for character data, or for an attribute value in double
// quotes: what XML would otherwise read differently is written as a
// reference.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  // An XML parser turns a bare carriage return into a line feed, and a line feed or tab in an
  // attribute value into a space; references survive both. Escaping '>' keeps "]]>" out of
  // character data.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

void AppendEscapedValue(std::string& out, const Slot& slot, const void* record, bool attribute) {
  if (slot.kind == ValueKind::kText) {
    AppendEscaped(out, *static_cast<const std::string*>(Field(slot, record)), attribute);
  } else {
    AppendValue(out, slot, record);
  }
}

// Whether the element holds anything to write.
bool HasContent(const ElementShape& shape, const void* record) {
  for (const AttributeRule& rule : shape.attributes) {
    if (!IsEmpty(rule.slot, record)) return true;
  }
  if (shape.text.locate != nullptr && !IsEmpty(shape.text, record)) return true;
  for (const ChildRule& rule : shape.children) {
    // A list counts by its length, so an entry with only empty fields is still content. A single
    // child counts only if something within it does: one whose sole field is 0 is dropped.
    if (rule.repeated ? rule.count(record) > 0 : HasContent(*rule.shape, rule.entry(record, 0))) {
      return true;
    }
  }
  return false;
}

void AppendElement(std::string& out, std::string_view name, const ElementShape& shape,
                   const void* record, std::size_t depth) {
  const std::string indent(2 * depth, ' ');
  fmt::format_to(std::back_inserter(out), "{}<{}", indent, name);
  for (const AttributeRule& rule : shape.attributes) {
    if (IsEmpty(rule.slot, record)) continue;
    fmt::format_to(std::back_inserter(out), " {}=\"", rule.name);
    AppendEscapedValue(out, rule.slot, record, true);
    out += '"';
  }
  bool children = false;
  for (const ChildRule& rule : shape.children) {
    // This must use the same test as the loop that writes the children below, or an element could
    // be opened for children that are then all passed over.
    children = children || (rule.repeated ? rule.count(record) > 0
                                          : HasContent(*rule.shape, rule.entry(record, 0)));
  }
  const bool text = shape.text.locate != nullptr && !IsEmpty(shape.text, record);
  if (!children && !text) {
    out += "/>\n";
    return;
  }
  out += '>';
  if (text) AppendEscapedValue(out, shape.text, record, false);
  // Line breaks and indentation are added only around children; with text alone the end tag
  // follows directly, so no white space joins the value.
  if (children) {
    out += '\n';
    for (const ChildRule& rule : shape.children) {
      for (std::size_t i = 0; i < rule.count(record); ++i) {
        const void* child = rule.entry(record, i);
        if (!rule.repeated && !HasContent(*rule.shape, child)) continue;
        AppendElement(out, rule.name, *rule.shape, child, depth + 1);
      }
    }
    out += indent;
  }
  fmt::format_to(std::back_inserter(out), "</{}>\n", name);
}

}  // namespace

// The root's children start their own lines without the root's name in front. A root R with a=1
// and a value child B holding x gives "R a=1", then "B=x".
std::string ShowRecord(std::string_view rootName, const ElementShape& shape, const void* record) {
  std::string out(rootName);
  for (const AttributeRule& rule : shape.attributes) {
    fmt::format_to(std::back_inserter(out), " {}=", rule.name);
    AppendValue(out, rule.slot, record);
  }
  out += '\n';
  for (const ChildRule& rule : shape.children) {
    for (std::size_t i = 0; i < rule.count(record); ++i) {
      const void* child = rule.entry(record, i);
      if (IsValue(*rule.shape)) {
        fmt::format_to(std::back_inserter(out), "{}=", rule.name);
        AppendValue(out, rule.shape->text, child);
        out += '\n';
      } else {
        AppendLines(out, std::string(rule.name), *rule.shape, child);
      }
    }
  }
  return out;
}

// The root element is written even when it has no content, as a single empty tag, and no XML
// declaration precedes it.
std::string WriteDocument(std::string_view rootName, const ElementShape& shape,
                          const void* record) {
  std::string out;
  AppendElement(out, rootName, shape, record, 0);
  return out;
}

}  // namespace tesk::xmldecode
