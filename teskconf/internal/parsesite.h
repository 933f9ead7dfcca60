// parsesite: what the record mapper and the document guard may ask of the
// parse in progress, and how they stop it. The adapter over the XML parser
// (xmldecode.cpp) implements it; tests implement it to drive either part
// without a parser. Internal to teskconf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tesk::xmldecode {

class ParseSite {
 public:
  // The byte offset in the document of the event being handled: a tag, a
  // piece of text, or for what an entity produces, the reference to it.
  [[nodiscard]] virtual std::int64_t ByteOffset() const = 0;
  // Stops the parse; the description gets the line and column of the event
  // being handled, or of byte `offset` of the document. Only the first fault
  // is kept.
  virtual void Fail(std::string what) = 0;
  virtual void FailAt(std::int64_t offset, std::string what) = 0;
  [[nodiscard]] virtual bool Failed() const = 0;

 protected:
  ~ParseSite() = default;
};

// Where the record mapper hands the names that it takes no field from: those
// of elements that it skips (with everything inside them) and of attributes
// that match no rule as they stand. The document guard bounds how many
// distinct ones there are.
class UnknownNames {
 public:
  virtual void Element(std::string_view name) = 0;
  virtual void Attribute(std::string_view name) = 0;

 protected:
  ~UnknownNames() = default;
};

}  // namespace tesk::xmldecode
