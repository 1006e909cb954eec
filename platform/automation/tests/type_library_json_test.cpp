// The JSON form of a type library: structure, parameter types, defaults by
// type, and text escaping.
#include <gtest/gtest.h>

#include "velk/automation/guid_text.h"
#include "velk/automation/type_library.h"

namespace {

using velk::MemberKind;

// Run's optional parameters show the defaults written by type: 5 as given for UI4, and with none
// given "" for BSTR and false for BOOL.
constexpr velk::MemberSpec kMembers[] = {
    {1,
     MemberKind::Method,
     "Run",
     {velk::In(VT_UI4, "ulA"), velk::InOptional(VT_UI4, "ulB", 5), velk::InOptional(VT_BSTR, "bstrC"),
      velk::InOptional(VT_BOOL, "vbD")}},
    {2, MemberKind::PropertyGet, "Name", {velk::Retval(VT_BSTR, "pVal")}},
    {2, MemberKind::PropertyPut, "Name", {velk::In(VT_BSTR, "")}},
    {3,
     MemberKind::Method,
     "Take",
     {velk::InObject("IThing", "pIThing"), velk::RetvalObject("IStream", "ppStream")}},
};
// The IID text has no braces; the JSON writes it braced.
constexpr velk::InterfaceSpec kItf{"IThing", velk::MakeGuid("00000001-0002-0003-0405-060708090A0B"),
                                   kMembers};
constexpr const velk::InterfaceSpec* kItfs[] = {&kItf};
// The default interface is given by pointer and written as its name.
constexpr velk::CoclassSpec kClasses[] = {
    {"Thing", velk::MakeGuid("{A0000000-0000-0000-0000-00000000000F}"), "Thing Class", "Lib.Thing.1",
     "Lib.Thing", &kItf},
};

TEST(TypeLibraryJson, WritesEveryPartOfTheLibrary) {
  const velk::TypeLibrarySpec library{"Lib", velk::MakeGuid("{93cf4a2b-3fc8-4618-896a-a803cca01cd4}"),
                                      1,     0,
                                      1033,  "A \"quoted\" \\ help\nstring\x01",
                                      kItfs, kClasses};
  // In parameters of an interface type are written with vt 9 and object retvals with vt 13, each
  // named by its interface.
  const std::string expected =
      R"({"name":"Lib","libid":"{93CF4A2B-3FC8-4618-896A-A803CCA01CD4}","version":"1.0","lcid":1033,)"
      R"("helpString":"A \"quoted\" \\ help\nstring\u0001",)"
      R"("interfaces":[{"name":"IThing","iid":"{00000001-0002-0003-0405-060708090A0B}","dual":true,"members":[)"
      R"({"dispid":1,"kind":"method","name":"Run","params":[)"
      R"({"name":"ulA","type":"UI4","vt":19,"direction":"in"},)"
      R"({"name":"ulB","type":"UI4","vt":19,"direction":"in","optional":true,"default":5},)"
      R"({"name":"bstrC","type":"BSTR","vt":8,"direction":"in","optional":true,"default":""},)"
      R"({"name":"vbD","type":"VARIANT_BOOL","vt":11,"direction":"in","optional":true,"default":false}]},)"
      R"({"dispid":2,"kind":"propget","name":"Name","params":[{"name":"pVal","type":"BSTR","vt":8,"direction":"retval"}]},)"
      R"({"dispid":2,"kind":"propput","name":"Name","params":[{"name":"","type":"BSTR","vt":8,"direction":"in"}]},)"
      R"({"dispid":3,"kind":"method","name":"Take","params":[)"
      R"({"name":"pIThing","type":"IThing","vt":9,"direction":"in"},)"
      R"({"name":"ppStream","type":"IStream","vt":13,"direction":"retval"}]}]}],)"
      R"("coclasses":[{"name":"Thing","clsid":"{A0000000-0000-0000-0000-00000000000F}","description":"Thing Class",)"
      R"("progId":"Lib.Thing.1","versionIndependentProgId":"Lib.Thing","defaultInterface":"IThing"}]})";
  EXPECT_EQ(velk::TypeLibraryJson(library), expected);
}

// Braces are accepted when present on both sides and lower-case hex is accepted. A missing brace,
// a misplaced hyphen, a non-hex digit and empty text are refused. Every accepted form is written
// braced in upper case.
TEST(GuidText, ParsesAndWritesRegistryText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}", true},  {"e57089e1-fa43-4eaa-92cf-4fde0a4cfdad", true},
      {"{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD", false},  {"E57089E1-FA43-4EAA-92CF4-FDE0A4CFDAD", false},
      {"{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAG}", false}, {"", false},
  };
  for (const Case& c : cases) {
    const auto g = velk::ParseGuid(c.text);
    EXPECT_EQ(g.has_value(), c.valid) << c.text;
    if (g) {
      EXPECT_EQ(velk::GuidText(*g), "{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}") << c.text;
    }
  }
  // Byte order: Data1..3 as numbers, Data4 as bytes.
  const GUID g = velk::MakeGuid("{00020400-0000-0000-C000-000000000046}");
  EXPECT_TRUE(g == IID_IDispatch);
}

}  // namespace
