/*
 * Holds the table of the nine scripting classes and derives each class's description and ProgIDs
 * from its name, so registration and object creation work from the same entries. FindClass and
 * FindClassByProgId search the table in order and return a pointer into it, or null when nothing
 * matches.
 */
#include "app/script/script_classes.h"

#include "app/script/interface_tables.h"

namespace tessmoor::script {

namespace {

using enum RegistrationForm;

// VELKTimestamp is the only class that answers ISupportErrorInfo. It and VELKCertificateEnum use
// the ServerExecutable form; all the others use ProgIdValues.
constexpr ScriptClass kClasses[] = {
    {"VELKDeviceEnum", velk::MakeGuid("{C386CD4F-218C-4389-A7BB-62FF70B500BA}"), &kIVELKDeviceEnum, 102,
     ProgIdValues, false},
    {"VELKDevice", velk::MakeGuid("{A86A920E-22CD-4E11-92DD-BCEB717D31AC}"), &kIVELKDevice, 103, ProgIdValues,
     false},
    {"VELKCertificate", velk::MakeGuid("{3D90DBF6-C6F2-4F83-A9C1-6200BE659EDC}"), &kIVELKCertificate, 104,
     ProgIdValues, false},
    {"VELKEnvelopedData", velk::MakeGuid("{A6EDF8B0-7F33-43E1-823E-FA8FA79B0979}"), &kIVELKEnvelopedData, 105,
     ProgIdValues, false},
    {"VELKSignedData", velk::MakeGuid("{96114B26-4131-4093-9533-5122F0A6827A}"), &kIVELKSignedData, 106,
     ProgIdValues, false},
    {"VELKStreamFactory", velk::MakeGuid("{E777EAB0-6170-485F-AC02-2A0CDCE5C5EA}"), &kIVELKStreamFactory, 108,
     ProgIdValues, false},
    {"VELKVersion", velk::MakeGuid("{8AFF34B3-C555-4857-931F-73520A4D9C19}"), &kIVELKVersion, 109,
     ProgIdValues, false},
    {"VELKTimestamp", velk::MakeGuid("{F6B01A99-D74B-457B-A79D-A2FF062BE944}"), &kIVELKTimestamp, 110,
     ServerExecutable, true},
    {"VELKCertificateEnum", velk::MakeGuid("{70914920-8BD5-46DC-91BA-AA62D1C04864}"), &kIVELKCertificateEnum,
     111, ServerExecutable, false},
};

// Folds only ASCII A-Z; every other byte, including each byte of a multibyte UTF-8 character, must
// match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const ScriptClass> ScriptClasses() { return kClasses; }

std::string ClassDescription(const ScriptClass& c) { return std::string(c.name) + " Class"; }
std::string VersionIndependentProgId(const ScriptClass& c) { return "Tessmoor." + std::string(c.name); }
// For VELKVersion this gives "Tessmoor.VELKVersion.1"; the version-independent form is the same
// without ".1".
std::string ProgId(const ScriptClass& c) { return VersionIndependentProgId(c) + ".1"; }

const ScriptClass* FindClass(const CLSID& clsid) {
  for (const ScriptClass& c : kClasses) {
    if (c.clsid == clsid) return &c;
  }
  return nullptr;
}

// Either form matches in any ASCII case, so "tessmoor.velkdevice" and "TESSMOOR.VELKDEVICE.1" both
// find VELKDevice.
const ScriptClass* FindClassByProgId(std::string_view progId) {
  for (const ScriptClass& c : kClasses) {
    if (SameIgnoringCase(progId, ProgId(c)) || SameIgnoringCase(progId, VersionIndependentProgId(c)))
      return &c;
  }
  return nullptr;
}

}  // namespace tessmoor::script
