#include "teskconf/internal/xmlentities.h"

#include <fmt/format.h>

#include <array>

#include "sysio/text.h"

namespace tesk::xmldecode {

bool IsPredefinedEntity(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kPredefined = {"lt", "gt", "amp", "apos",
                                                                  "quot"};
  for (const std::string_view predefined : kPredefined) {
    if (name == predefined) return true;
  }
  return false;
}

std::string Quote(std::string_view value) {
  return sysio::Quote(value, {.maxBytes = 64, .escapeHighBytes = false});
}

namespace {

// Whether `name` can be the name of a reference: well-formed text never has
// these characters between '&' (or '%') and ';'. Anything else is left for
// the parser to refuse.
bool CouldBeName(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n<>&%\"'") == std::string_view::npos;
}

// Moves `at` past the end of the construct that starts there with `open`
// and ends with `close`; to the end of `text` when it is not closed.
void SkipConstruct(std::string_view text, std::size_t& at, std::string_view open,
                   std::string_view close) {
  const std::size_t end = text.find(close, at + open.size());
  at = end == std::string_view::npos ? text.size() : end + close.size();
}

// The next general entity reference at or after `at` in markup or an
// attribute value, with `at` moved past it; empty at the end of `text`.
// Character references and the text of comments, processing instructions
// and CDATA sections are passed over.
std::string_view NextReference(std::string_view text, std::size_t& at) {
  while (at < text.size()) {
    at = text.find_first_of("<&", at);
    if (at == std::string_view::npos) break;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      SkipConstruct(text, at, "<!--", "-->");
    } else if (rest.starts_with("<?")) {
      SkipConstruct(text, at, "<?", "?>");
    } else if (rest.starts_with("<![CDATA[")) {
      SkipConstruct(text, at, "<![CDATA[", "]]>");
    } else if (rest.front() == '<') {
      ++at;
    } else {
      const std::size_t semicolon = text.find(';', at + 1);
      if (semicolon == std::string_view::npos) break;
      const std::string_view name = text.substr(at + 1, semicolon - at - 1);
      at = semicolon + 1;
      if (!name.starts_with('#') && CouldBeName(name)) return name;
    }
  }
  at = text.size();
  return {};
}

// Moves `at` past the '>' that ends the declaration it is in; quoted
// literals may hold a '>'.
void SkipDeclaration(std::string_view text, std::size_t& at) {
  while (at < text.size() && text[at] != '>') {
    if (text[at] == '"' || text[at] == '\'') {
      const std::size_t close = text.find(text[at], at + 1);
      at = close == std::string_view::npos ? text.size() : close;
    }
    ++at;
  }
  if (at < text.size()) ++at;
}

void SkipSpace(std::string_view text, std::size_t& at) {
  while (at < text.size() && IsXmlSpace(text[at])) ++at;
}

}  // namespace

void EntityTable::DeclareGeneral(std::string_view name, const char* text, std::size_t length,
                                 std::string_view systemId, bool unparsed,
                                 bool declaredInParameterText) {
  lastLostText_ = false;
  auto [it, inserted] = general_.try_emplace(std::string(name));
  if (!inserted) return;  // the parser keeps the first declaration of a name
  General& entity = it->second;
  if (text != nullptr) {
    entity.text.assign(text, length);
    if (declaredInParameterText) entity.lostText = LostText(name);
    lastLostText_ = !entity.lostText.empty();
    anyLostText_ = anyLostText_ || lastLostText_;
  } else if (unparsed) {
    entity.kind = General::Kind::kUnparsed;
  } else {
    entity.kind = General::Kind::kOutside;
    entity.systemId = systemId;
  }
}

void EntityTable::DeclareParameter(std::string_view name, const char* text, std::size_t length,
                                   bool declaredInParameterText) {
  lastLostText_ = false;
  const bool inserted = parameter_.try_emplace(std::string(name), text != nullptr).second;
  if (!inserted || text == nullptr) return;
  if (declaredInParameterText) lastLostText_ = !LostText("%" + std::string(name)).empty();
  NoteValueReferences({text, length});
}

const std::string* EntityTable::NameOfOutsideFile(std::string_view systemId) const {
  for (const auto& [name, entity] : general_) {
    if (entity.kind == General::Kind::kOutside && entity.systemId == systemId) return &name;
  }
  return nullptr;
}

// A parameter entity's text is a run of declarations. An entity value in it
// may refer to parameter entities (in the document's own DTD it may not), so
// the names it refers to are noted for each entity declared here, under the
// entity's name, after a '%' for a parameter entity.
void EntityTable::NoteValueReferences(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      SkipConstruct(text, at, "<!--", "-->");
      continue;
    }
    if (rest.starts_with("<?")) {
      SkipConstruct(text, at, "<?", "?>");
      continue;
    }
    if (!rest.starts_with("<!")) {
      ++at;
      continue;
    }
    const bool isEntity = rest.starts_with("<!ENTITY");
    at += isEntity ? 8 : 2;
    if (isEntity) {
      SkipSpace(text, at);
      std::string key;  // the entity's name, after a '%' for a parameter entity
      if (at < text.size() && text[at] == '%') {
        key = "%";
        ++at;
        SkipSpace(text, at);
      }
      const std::size_t nameFrom = at;
      while (at < text.size() && !IsXmlSpace(text[at])) ++at;
      key += text.substr(nameFrom, at - nameFrom);
      SkipSpace(text, at);
      if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const std::size_t close = text.find(text[at], at + 1);
        const std::string_view value = text.substr(
            at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
        for (std::size_t percent = value.find('%'); percent != std::string_view::npos;
             percent = value.find('%', percent + 1)) {
          const std::size_t semicolon = value.find(';', percent + 1);
          if (semicolon == std::string_view::npos) break;
          const std::string_view referenced = value.substr(percent + 1, semicolon - percent - 1);
          if (CouldBeName(referenced)) {
            valueReferences_[key].emplace_back(referenced);
          }
        }
      }
    }
    SkipDeclaration(text, at);
  }
}

std::string EntityTable::LostText(std::string_view name) const {
  const auto references = valueReferences_.find(name);
  if (references == valueReferences_.end()) return {};
  for (const std::string& referenced : references->second) {
    const auto parameter = parameter_.find(referenced);
    if (parameter == parameter_.end()) {
      return fmt::format(
          "takes text from parameter entity {}, which is not declared in the document",
          Quote(referenced));
    }
    if (!parameter->second) {
      return fmt::format(
          "takes text from parameter entity {}, whose text is outside the document and never read",
          Quote(referenced));
    }
  }
  return {};
}

std::optional<Unresolved> EntityTable::Resolve(
    std::string_view text,
    const std::function<std::string(std::string_view)>& reasonForUndeclared) {
  // The texts being looked through, innermost last: an explicit stack, as
  // entities may refer to each other in chains as long as the DTD is.
  struct Pending {
    std::string_view text;
    std::size_t at;
    General* entity;  // whose text this is; null for `text` itself
  };
  std::vector<Pending> pending{{text, 0, nullptr}};
  while (!pending.empty()) {
    const std::string_view name = NextReference(pending.back().text, pending.back().at);
    if (name.empty()) {
      if (General* done = pending.back().entity) done->state = General::State::kResolved;
      pending.pop_back();
      continue;
    }
    if (IsPredefinedEntity(name)) continue;
    const auto it = general_.find(name);
    if (it == general_.end()) return Unresolved{std::string(name), reasonForUndeclared(name)};
    General& entity = it->second;
    if (!entity.lostText.empty()) return Unresolved{std::string(name), entity.lostText};
    // An outside or unparsed entity is refused by the parser itself where it
    // is referenced; one that is being looked through already refers to
    // itself, which the parser refuses too.
    if (entity.kind != General::Kind::kText || entity.state != General::State::kUnchecked) continue;
    entity.state = General::State::kChecking;
    pending.push_back({entity.text, 0, &entity});
  }
  return std::nullopt;
}

}  // namespace tesk::xmldecode
