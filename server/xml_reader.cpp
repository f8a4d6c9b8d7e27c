#include "server/xml_reader.h"

#include <expat.h>

#include <limits>
#include <memory>

namespace zx::cimxml {

const std::string* XmlElement::Attribute(std::string_view attribute) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute) return &value;
  }
  return nullptr;
}

const XmlElement* XmlElement::Child(std::string_view child) const {
  for (const XmlElement& element : children) {
    if (element.name == child) return &element;
  }
  return nullptr;
}

const XmlElement* XmlElement::FirstChildOf(std::initializer_list<std::string_view> names) const {
  for (const XmlElement& element : children) {
    for (std::string_view wanted : names) {
      if (element.name == wanted) return &element;
    }
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::ChildrenNamed(std::string_view child) const {
  std::vector<const XmlElement*> found;
  for (const XmlElement& element : children) {
    if (element.name == child) found.push_back(&element);
  }
  return found;
}

namespace {

struct ParseState {
  XML_Parser parser = nullptr;
  const XmlLimits* limits = nullptr;
  XmlElement* root = nullptr;
  bool have_root = false;
  // The open elements, innermost last. Only the innermost element's child
  // list grows, so the pointers to its ancestors stay valid.
  std::vector<XmlElement*> open;
  std::size_t elements = 0;
  std::size_t text_bytes = 0;
  XmlStatus failure = XmlStatus::kOk;
  std::string message;

  void Fail(XmlStatus status, std::string why) {
    if (failure != XmlStatus::kOk) return;
    failure = status;
    message = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* state = static_cast<ParseState*>(data);
  if (state->failure != XmlStatus::kOk) return;
  if (state->open.size() >= state->limits->max_depth) {
    state->Fail(XmlStatus::kTooDeep, "elements nested deeper than " +
                                         std::to_string(state->limits->max_depth) + " levels");
    return;
  }
  if (++state->elements > state->limits->max_elements) {
    state->Fail(XmlStatus::kTooLarge,
                "more than " + std::to_string(state->limits->max_elements) + " elements");
    return;
  }
  XmlElement* element = nullptr;
  if (state->open.empty()) {
    element = state->root;
    state->have_root = true;
  } else {
    element = &state->open.back()->children.emplace_back();
  }
  element->name = name;
  std::size_t count = 0;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (++count > state->limits->max_attributes) {
      state->Fail(XmlStatus::kTooLarge, "more than " +
                                            std::to_string(state->limits->max_attributes) +
                                            " attributes on element " + element->name);
      return;
    }
    std::string value = a[1];
    state->text_bytes += value.size();
    element->attributes.emplace_back(a[0], std::move(value));
  }
  if (state->text_bytes > state->limits->max_text) {
    state->Fail(XmlStatus::kTooLarge, "too much character data");
    return;
  }
  state->open.push_back(element);
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto* state = static_cast<ParseState*>(data);
  if (state->failure != XmlStatus::kOk || state->open.empty()) return;
  state->open.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  if (state->failure != XmlStatus::kOk || state->open.empty() || length <= 0) return;
  state->text_bytes += static_cast<std::size_t>(length);
  if (state->text_bytes > state->limits->max_text) {
    state->Fail(XmlStatus::kTooLarge, "too much character data");
    return;
  }
  state->open.back()->text.append(text, static_cast<std::size_t>(length));
}

// A document type declaration could declare entities; requests never need
// one, so any DOCTYPE ends the parse.
void XMLCALL OnDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                       const XML_Char* /*pubid*/, int /*has_internal_subset*/) {
  static_cast<ParseState*>(data)->Fail(XmlStatus::kMalformed, "a DOCTYPE is not accepted");
}

void XMLCALL OnEntityDecl(void* data, const XML_Char* /*name*/, int /*parameter*/,
                          const XML_Char* /*value*/, int /*length*/, const XML_Char* /*base*/,
                          const XML_Char* /*system_id*/, const XML_Char* /*public_id*/,
                          const XML_Char* /*notation*/) {
  static_cast<ParseState*>(data)->Fail(XmlStatus::kMalformed, "entity declarations are refused");
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

XmlResult ParseXml(std::string_view document, const XmlLimits& limits, XmlElement* root) {
  XmlResult result;
  if (root == nullptr) {
    result.status = XmlStatus::kMalformed;
    result.message = "no place for the document";
    return result;
  }
  *root = XmlElement{};
  if (document.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    result.status = XmlStatus::kTooLarge;
    result.message = "document too large";
    return result;
  }
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    result.status = XmlStatus::kTooLarge;
    result.message = "out of memory";
    return result;
  }
  ParseState state;
  state.parser = parser.get();
  state.limits = &limits;
  state.root = root;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  const XML_Status status =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (state.failure != XmlStatus::kOk) {
    result.status = state.failure;
    result.message = std::move(state.message);
  } else if (status != XML_STATUS_OK) {
    result.status = XmlStatus::kMalformed;
    result.message = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                     std::to_string(XML_GetCurrentColumnNumber(parser.get()));
  } else if (!state.have_root) {
    result.status = XmlStatus::kMalformed;
    result.message = "no document element";
  }
  if (!result.ok()) *root = XmlElement{};
  return result;
}

}  // namespace zx::cimxml
