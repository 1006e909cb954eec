// An XML document read with XPath 1.0, on pugixml. A document with a DTD
// is refused, so no entity of the sender's is ever expanded.
#ifndef VELK_PLATFORM_APP_XML_DOCUMENT_H
#define VELK_PLATFORM_APP_XML_DOCUMENT_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::xml {

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // UTF-8 text (a leading byte-order mark allowed), its nodes at most 256
  // levels deep. Replaces what was loaded; false leaves the document empty.
  bool Load(std::string_view utf8);
  bool loaded() const { return loaded_; }

  // The text of the first node the XPath selects: an element's text is all
  // the text below it, an attribute's its value. nullopt when nothing is
  // selected or the XPath is not valid.
  std::optional<std::string> Text(std::string_view xpath) const;
  // The texts of every selected node, in document order; nullopt only for
  // an XPath that is not valid or an empty document.
  std::optional<std::vector<std::string>> Texts(std::string_view xpath) const;
  // The attribute `name` of the index-th selected node (from 0).
  std::optional<std::string> Attribute(std::string_view xpath, size_t index,
                                       std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool loaded_ = false;
};

}  // namespace velk::xml

#endif
