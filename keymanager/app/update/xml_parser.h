// CXMLParser: a thin reader of an XML document by XPath 1.0. Texts are
// wide; a document with a DTD is refused.
#ifndef TESSMOOR_APP_UPDATE_XML_PARSER_H
#define TESSMOOR_APP_UPDATE_XML_PARSER_H

#include "xml/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

namespace tessmoor::update {

class CXMLParser {
 public:
  // Replaces the document; false for no text or one that does not load.
  bool LoadFromBuffer(std::u16string_view text);
  // The whole file, which must not be empty, read as UTF-8.
  bool LoadFromFile(const std::string& path);
  // The same, from the first byte of an open file to its end.
  bool LoadFromDescriptor(int fd);
  // Loads UTF-8 bytes as they are.
  bool LoadFromUtf8(std::string_view utf8);

  // The text of the first selected node; false when nothing is selected or
  // it is longer than capacity - 1 characters (room for a terminator).
  bool GetElementValue(std::u16string_view xpath, std::u16string& out, size_t capacity) const;
  // That text (at most 31 characters) read as a decimal number.
  bool GetElementValueAsNumber(std::u16string_view xpath, int32_t& number) const;
  // The attribute of the index-th selected node (from 0).
  bool GetElementsAttribute(std::u16string_view xpath, size_t index, std::u16string_view name,
                            std::u16string& out, size_t capacity) const;
  bool GetElementsAttributeAsNumber(std::u16string_view xpath, size_t index,
                                    std::u16string_view name, int32_t& number) const;
  // Appends the text of every selected node (each cut to 99 characters);
  // false only with no document, an empty XPath or a failed selection.
  bool GetElementValues(std::u16string_view xpath, std::list<std::u16string>& values) const;

 private:
  velk::xml::Document doc_;
};

// A decimal number as the configuration writes it: optional sign and
// digits, surrounding blanks allowed; false for anything else.
bool ParseDecimal(std::u16string_view text, int32_t& number);

}  // namespace tessmoor::update

#endif
