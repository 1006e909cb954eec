/*
 * Exercises Document on a small update configuration. It covers reading texts and attributes by
 * XPath, refusing empty, malformed or doctype-bearing input, and the depth limit. It also covers
 * invalid and non-node-set XPaths and what a second Load replaces.
 */
#include "xml/xml_document.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<Root>
  <Updater>
    <MainVersion>1.2.4.0</MainVersion>
    <ForceUpdate>1</ForceUpdate>
    <UpdateUrl>http://127.0.0.1/up/</UpdateUrl>
  </Updater>
  <UpdateFileList>
    <UpdateFile Name="tessmoor" Version="1.2.4.0" Size="10" InstallDir="0"/>
    <UpdateFile Name="pkg.zip" Version="1.0" Size="20" InstallDir="2"/>
    <UpdateFile Version="1.0"/>
  </UpdateFileList>
  <Note>a <b>bold</b> word</Note>
</Root>)";

TEST(XmlDocument, ReadsTextsAndAttributesByXPath) {
  velk::xml::Document doc;
  ASSERT_TRUE(doc.Load(kConfig));
  EXPECT_EQ(doc.Text("//Updater/MainVersion"), "1.2.4.0");
  EXPECT_EQ(doc.Text("//Updater/UpdateUrl"), "http://127.0.0.1/up/");
  EXPECT_EQ(doc.Text("//Note"), "a bold word");  // all the text below an element
  EXPECT_EQ(doc.Text("//Updater/Missing"), std::nullopt);
  // These four calls share one XPath, so the cached node set is reused by index.
  EXPECT_EQ(doc.Attribute("//UpdateFileList/UpdateFile", 0, "Name"), "tessmoor");
  EXPECT_EQ(doc.Attribute("//UpdateFileList/UpdateFile", 1, "InstallDir"), "2");
  // The third UpdateFile has no Name, and index 3 is past the three selected nodes; both give
  // nullopt.
  EXPECT_EQ(doc.Attribute("//UpdateFileList/UpdateFile", 2, "Name"), std::nullopt);
  EXPECT_EQ(doc.Attribute("//UpdateFileList/UpdateFile", 3, "Version"), std::nullopt);
  auto versions = doc.Texts("//UpdateFileList/UpdateFile/@Version");
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::vector<std::string>{"1.2.4.0", "1.0", "1.0"}));
}

TEST(XmlDocument, RefusesWhatIsNotPlainXml) {
  velk::xml::Document doc;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"malformed", "<a><b></a>"},
      {"internal entity", "<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>"},
      {"plain doctype", "<!DOCTYPE a><a/>"},
  };
  // Even a doctype with no entities fails, since Load rejects any top-level doctype node; each
  // failed Load leaves loaded() false, so Text returns nothing.
  for (const Case& c : cases) {
    EXPECT_FALSE(doc.Load(c.text)) << c.name;
    EXPECT_FALSE(doc.loaded()) << c.name;
    EXPECT_EQ(doc.Text("//a"), std::nullopt) << c.name;
  }
}

TEST(XmlDocument, NestingIsLimited) {
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    text += "x";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  velk::xml::Document doc;
  // DepthCheck counts the outer <a> as depth 0, so with 255 elements the text node sits at depth
  // 255, just under the limit of 256.
  ASSERT_TRUE(doc.Load(nested(255)));  // the text is the 256th level
  EXPECT_EQ(doc.Text("/a"), "x");
  EXPECT_FALSE(doc.Load(nested(256)));
  EXPECT_FALSE(doc.loaded());
  EXPECT_FALSE(doc.Load(nested(60000)));
  // The failed Load dropped the 255-level document, so "/a" selects nothing.
  EXPECT_EQ(doc.Text("/a"), std::nullopt);
}

TEST(XmlDocument, BadXPathIsNoSelection) {
  velk::xml::Document doc;
  ASSERT_TRUE(doc.Load(kConfig));
  EXPECT_EQ(doc.Text("//Updater["), std::nullopt);
  EXPECT_EQ(doc.Texts("count(//UpdateFile)"), std::nullopt);  // not a node set
  EXPECT_EQ(doc.Texts(""), std::nullopt);
  auto none = doc.Texts("//Nothing");
  ASSERT_TRUE(none);
  // A valid XPath that matches nothing is an empty list, not nullopt.
  EXPECT_TRUE(none->empty());
}

TEST(XmlDocument, ReloadReplacesTheDocument) {
  velk::xml::Document doc;
  ASSERT_TRUE(doc.Load(kConfig));
  EXPECT_TRUE(doc.Attribute("//UpdateFileList/UpdateFile", 0, "Name"));
  ASSERT_TRUE(doc.Load("<Updater><MainVersion>9</MainVersion></Updater>"));
  EXPECT_EQ(doc.Text("//Updater/MainVersion"), "9");
  // Load also clears the cached selection, so this XPath is evaluated afresh and finds nothing.
  EXPECT_EQ(doc.Attribute("//UpdateFileList/UpdateFile", 0, "Name"), std::nullopt);
}

}  // namespace
