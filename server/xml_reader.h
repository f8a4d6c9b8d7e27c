// A small element tree read from CIM-XML request and response bodies with
// expat. Everything a client sends is hostile input: the reader bounds the
// nesting depth, the element count and the character data, refuses
// document type declarations (no entity expansion at all), and reports a
// failure instead of throwing.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::cimxml {

struct XmlLimits {
  std::size_t max_depth = 64;
  std::size_t max_elements = 500000;
  std::size_t max_attributes = 64;   // on one element
  std::size_t max_text = 16u << 20;  // bytes of character data in all
};

// One element: its name, its attributes in document order, its child
// elements and the character data directly inside it (all UTF-8). Names
// compare exactly, as XML's do.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;

  // The attribute's value, or null when it is absent.
  const std::string* Attribute(std::string_view attribute) const;
  // The first child of that name, or null.
  const XmlElement* Child(std::string_view child) const;
  // The first child of any of the given names, or null.
  const XmlElement* FirstChildOf(std::initializer_list<std::string_view> names) const;
  // Every child of that name, in document order.
  std::vector<const XmlElement*> ChildrenNamed(std::string_view child) const;
};

enum class XmlStatus {
  kOk,
  kMalformed,  // not well-formed XML, or a DOCTYPE
  kTooDeep,    // nesting beyond max_depth
  kTooLarge,   // too many elements, attributes or too much text
};

struct XmlResult {
  XmlStatus status = XmlStatus::kOk;
  std::string message;  // for a person: what was wrong and where
  bool ok() const { return status == XmlStatus::kOk; }
};

// Parses a whole document into *root (the document element).
XmlResult ParseXml(std::string_view document, const XmlLimits& limits, XmlElement* root);

}  // namespace zx::cimxml
