#include "xml/xml_document.h"

#include <pugixml.hpp>

namespace velk::xml {
namespace {

// Deeper documents are refused: the readers below walk an element's text
// by recursion, and no document the suite reads nests more than a few
// levels.
constexpr int kMaxDepth = 256;

// pugixml walks the tree without recursion; depth() counts from 0 at the
// document's top-level nodes.
class DepthCheck : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node&) override { return depth() < kMaxDepth; }
};

void AppendText(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      AppendText(child, out);
    }
  }
}

std::string NodeText(const pugi::xpath_node& selected) {
  if (selected.attribute()) return selected.attribute().value();
  const pugi::xml_node node = selected.node();
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
  std::string text;
  AppendText(node, text);
  return text;
}

}  // namespace

struct Document::Impl {
  pugi::xml_document doc;
  // The last selection, so that reading the nodes of one XPath by index
  // costs one evaluation, not one per index.
  mutable std::string last_xpath;
  mutable std::optional<pugi::xpath_node_set> last_set;

  // nullopt for an XPath that does not compile; pugixml may be built with
  // or without exceptions, so both ways of failing are caught here.
  const pugi::xpath_node_set* Select(std::string_view xpath) const {
    if (xpath.empty()) return nullptr;
    if (last_set && last_xpath == xpath) return &*last_set;
    last_set.reset();
    try {
      pugi::xpath_query query(std::string(xpath).c_str());
      if (!query || query.return_type() != pugi::xpath_type_node_set) return nullptr;
      pugi::xpath_node_set set = query.evaluate_node_set(doc);
      set.sort();
      last_xpath = xpath;
      last_set = std::move(set);
      return &*last_set;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  void Reset() {
    doc.reset();
    last_set.reset();
    last_xpath.clear();
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

bool Document::Load(std::string_view utf8) {
  impl_->Reset();
  loaded_ = false;
  if (utf8.empty()) return false;
  const unsigned flags = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      impl_->doc.load_buffer(utf8.data(), utf8.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    impl_->doc.reset();
    return false;
  }
  for (pugi::xml_node child : impl_->doc.children()) {
    if (child.type() == pugi::node_doctype) {
      impl_->doc.reset();
      return false;
    }
  }
  DepthCheck depth;
  if (!impl_->doc.traverse(depth)) {
    impl_->doc.reset();
    return false;
  }
  loaded_ = true;
  return true;
}

std::optional<std::string> Document::Text(std::string_view xpath) const {
  if (!loaded_) return std::nullopt;
  const pugi::xpath_node_set* set = impl_->Select(xpath);
  if (!set || set->empty()) return std::nullopt;
  return NodeText(set->first());
}

std::optional<std::vector<std::string>> Document::Texts(std::string_view xpath) const {
  if (!loaded_) return std::nullopt;
  const pugi::xpath_node_set* set = impl_->Select(xpath);
  if (!set) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(set->size());
  for (const pugi::xpath_node& node : *set) texts.push_back(NodeText(node));
  return texts;
}

std::optional<std::string> Document::Attribute(std::string_view xpath, size_t index,
                                               std::string_view name) const {
  if (!loaded_) return std::nullopt;
  const pugi::xpath_node_set* set = impl_->Select(xpath);
  if (!set || index >= set->size()) return std::nullopt;
  const pugi::xml_node node = (*set)[index].node();
  const pugi::xml_attribute attr = node.attribute(std::string(name).c_str());
  if (!attr) return std::nullopt;
  return std::string(attr.value());
}

}  // namespace velk::xml
