// The member tables of the scripting interfaces.
#include "app/script/interface_tables.h"

#include "velk/automation/guid_text.h"

namespace tessmoor::script {

namespace {

using velk::In;
using velk::InObject;
using velk::InOptional;
using velk::MemberSpec;
using velk::Out;
using velk::Retval;
using velk::RetvalObject;

// Short names for the member kinds, so each table row fits on one line. A row's kind is what marks
// it as a property get, a property put or a method. A name beginning with get_, such as get_Item,
// is still a method when its row says kMethod.
constexpr auto kMethod = velk::MemberKind::Method;
constexpr auto kGet = velk::MemberKind::PropertyGet;
constexpr auto kPut = velk::MemberKind::PropertyPut;
// These are the variant types the parameter helpers take. VT_UI4 is an unsigned 32-bit value,
// VT_INT a signed int, VT_BOOL the automation boolean and VT_BSTR an automation string. VT_VARIANT
// is a parameter that may hold any variant type, as Encrypt's plainContent does.
constexpr VARTYPE kU4 = VT_UI4;
constexpr VARTYPE kInt = VT_INT;
constexpr VARTYPE kBool = VT_BOOL;
constexpr VARTYPE kStr = VT_BSTR;
constexpr VARTYPE kVar = VT_VARIANT;

// One member a line, as the type library lists them.
// clang-format off
constexpr MemberSpec kVELKDeviceEnumMembers[] = {
    {1, kMethod, "EnumDevices", {In(kU4, "ulDevType"), InOptional(kU4, "ulForceUpdate")}},
    {2, kGet, "Count", {Retval(kU4, "pVal")}},
    {3, kMethod, "get_Item", {In(kU4, "ulIndex"), InObject("IVELKDevice", "pIDevice")}},
    {4, kMethod, "AddHandler", {InObject("IDispatch", "pIDeventDisp")}},
    {5, kMethod, "RemoveHandler", {InObject("IDispatch", "pIDeventDisp")}},
};

// This table has thirty-two rows over DISPIDs 1 to 31. Label is both read and written, so its get
// and put rows share DISPID 5 and differ only by kind, and the put's single parameter carries an
// empty name. From that point, row position and DISPID no longer agree: Manufacturer is the
// seventh row but has DISPID 6, and Validation is the thirty-second row with DISPID 31. Since the
// rows follow slot order, inserting or moving a row shifts the slot of every later member.
constexpr MemberSpec kVELKDeviceMembers[] = {
    {1, kMethod, "SetObject", {In(kU4, "ulHandle")}},
    {2, kGet, "DevStatus", {Retval(kU4, "pVal")}},
    {3, kGet, "IsDefaultPIN", {Retval(kBool, "bIsDefault")}},
    {4, kGet, "SN", {Retval(kStr, "pVal")}},
    {5, kGet, "Label", {Retval(kStr, "pVal")}},
    {5, kPut, "Label", {In(kStr, "")}},
    {6, kGet, "Manufacturer", {Retval(kStr, "pVal")}},
    {7, kMethod, "Initiliaze", {In(kStr, "bstrAuthCode"), In(kStr, "bstrUserPIN"), In(kStr, "bstrLabel")}},
    {8, kMethod, "ChangePIN", {In(kU4, "ulPINType"), In(kStr, "bstrOldPIN"), In(kStr, "bstrNewPIN"), Retval(kU4, "plLeftTimes")}},
    {9, kMethod, "UnLockPIN", {In(kStr, "bstrAuthCode"), InOptional(kStr, "bstrNewPIN")}},
    {10, kMethod, "GenCertRequest", {In(kU4, "ulType"), In(kBool, "bGenKeyPair"), In(kU4, "ulBits"), In(kStr, "btrSubjectName"), Retval(kStr, "pVal")}},
    {11, kMethod, "ImportDualCertAndKeyPair", {In(kU4, "ulType"), In(kStr, "bstrSignCert"), In(kStr, "bstrExchCert"), In(kStr, "bstrKeyPair"), In(kStr, "bstrAuthCode")}},
    {12, kMethod, "ImportDualCert", {In(kU4, "ulType"), In(kStr, "bstrSignCert"), In(kStr, "bstrExchCert"), In(kStr, "bstrAuthCode")}},
    {13, kMethod, "ImportCert", {In(kU4, "ulType"), In(kBool, "vbIsSign"), In(kStr, "bstrCert")}},
    {14, kMethod, "ImportPfxCert", {In(kU4, "ulType"), In(kBool, "vbIsSign"), In(kStr, "bstrCert"), In(kStr, "bstrAuthCode")}},
    {15, kMethod, "ImportKeyPair", {In(kU4, "ulType"), In(kStr, "bstrEncyptedKeyPair"), In(kU4, "ulSymmAlgId"), In(kStr, "bstrSymmKeyCipher"), In(kStr, "bstrAuthCode")}},
    {16, kMethod, "ImportEncryptedLRA", {In(kStr, "bstrLraCipher"), In(kStr, "bstrAuthCode")}},
    {17, kGet, "CertificateCount", {Retval(kU4, "pVal")}},
    {18, kMethod, "get_Certificate", {In(kU4, "ulIndex"), InObject("IVELKCertificate", "pICertificate")}},
    {19, kMethod, "ImportUpgradedCertsAndKeyPair", {In(kU4, "ulOldAlg"), In(kU4, "ulNewAlg"), In(kStr, "bstrSignCert"), In(kStr, "bstrExchCert"), In(kStr, "bstrEncyptedKeyPair"), In(kU4, "ulSymmAlgId"), In(kStr, "bstrSymmKeyCipher"), In(kStr, "bstrAuthCode")}},
    {20, kMethod, "Encrypt", {In(kVar, "plainContent"), In(kU4, "ulEncodingType"), InObject("IVELKCertificate", "pICertificate"), In(kU4, "ulEnvelopedType"), InObject("IVELKEnvelopedData", "pIEnveloedData")}},
    {21, kMethod, "Decrypt", {In(kU4, "ulAlgs"), In(kVar, "cipherContent"), In(kU4, "ulEncodingType"), In(kVar, "varOutStream"), Retval(kStr, "pbstrVal")}},
    {22, kMethod, "Sign", {In(kU4, "ulType"), In(kVar, "data"), In(kU4, "ulEncodingType"), In(kStr, "bstrDesc"), In(kU4, "ulSignType"), In(kU4, "ulSignFlags"), InObject("IVELKSignedData", "pISingedData")}},
    {23, kMethod, "Verify", {In(kVar, "data"), In(kU4, "ulEncodingType"), In(kStr, "bstrSignature"), In(kStr, "bstrDesc"), InObject("IVELKCertificate", "pICertificate"), Retval(kBool, "bPassed")}},
    {24, kMethod, "GenAuthReqCode", {In(kU4, "ulAuthType"), Retval(kStr, "pVal")}},
    {25, kMethod, "VerifyPIN", {In(kU4, "ulPINType"), In(kStr, "bstrPIN"), Retval(kU4, "pulLeftRetryTimes")}},
    {26, kMethod, "DeleteContainer", {In(kStr, "bstrName"), In(kBool, "vbDelEmptyContainer")}},
    {27, kMethod, "EncryptEx", {In(kVar, "plainContent"), In(kU4, "ulCharset"), In(kStr, "bstrCert"), In(kU4, "ulSymmAlg"), In(kU4, "ulPadding"), In(kU4, "ulEnveloped"), In(kU4, "ulEncode"), InObject("IVELKEnvelopedData", "pIEnvelopedData")}},
    {28, kMethod, "DecryptEx", {In(kU4, "ulAlgs"), In(kVar, "cipherContent"), In(kU4, "ulCharset"), In(kU4, "ulPadding"), In(kU4, "ulEnveloped"), In(kU4, "ulEncode"), In(kVar, "varOutStream"), Retval(kStr, "pbstrVal")}},
    {29, kMethod, "SignDigest", {In(kU4, "ulAlg"), In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg"), In(kU4, "ulSignType"), In(kU4, "ulSignFlags"), InObject("IVELKSignedData", "pISingedData")}},
    {30, kMethod, "VerifyDigest", {In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg"), In(kStr, "bstrSignature"), InObject("IVELKCertificate", "pICertificate"), Retval(kBool, "bPassed")}},
    {31, kMethod, "Validation", {In(kU4, "ulAsymmAlg"), In(kU4, "ulUsage"), In(kStr, "bstrContent")}},
};

// This table has thirty-one rows with DISPIDs 1 to 31, each used once, so row position and DISPID
// agree throughout. GetCertObj is the only row here whose result is an Out rather than a Retval
// parameter: the value goes back through the argument, not as the call's value. RegistToIE and
// UnregistFromIE take an empty parameter list, and OpenViewDialog's only parameter is optional.
constexpr MemberSpec kVELKCertificateMembers[] = {
    {1, kMethod, "SetCertObj", {In(kU4, "ulHandle")}},
    {2, kMethod, "GetCertObj", {Out(kU4, "pVal")}},
    {3, kGet, "SN", {Retval(kStr, "pVal")}},
    {4, kGet, "KeyType", {Retval(kU4, "pVal")}},
    {5, kGet, "KeyUsage", {Retval(kU4, "pVal")}},
    {6, kGet, "Issuer", {Retval(kStr, "pVal")}},
    {7, kGet, "ValidFrom", {Retval(kStr, "pVal")}},
    {8, kGet, "ValidUntil", {Retval(kStr, "pVal")}},
    {9, kGet, "Subject", {Retval(kStr, "pVal")}},
    {10, kGet, "KeyIdentifier", {Retval(kStr, "pVal")}},
    {11, kGet, "OrgCode", {Retval(kStr, "pVal")}},
    {12, kGet, "Container", {Retval(kStr, "pVal")}},
    {13, kGet, "IsRegisted", {Retval(kBool, "pvbIsRegisted")}},
    {14, kMethod, "RegistToIE", {}},
    {15, kMethod, "UnregistFromIE", {}},
    {16, kGet, "ValidType", {Retval(kU4, "pVal")}},
    {17, kMethod, "FromString", {In(kStr, "bstrCert")}},
    {18, kMethod, "ToString", {Retval(kStr, "pVal")}},
    {19, kMethod, "OpenViewDialog", {InOptional(kU4, "hwndParent")}},
    {20, kGet, "CertType", {Retval(kU4, "pVal")}},
    {21, kGet, "BrNo", {Retval(kStr, "pVal")}},
    {22, kGet, "SSNo", {Retval(kStr, "pVal")}},
    {23, kGet, "IDCardNo", {Retval(kStr, "pVal")}},
    {24, kMethod, "get_ExtensionByOid", {In(kStr, "bstrID"), Retval(kVar, "pVal")}},
    {25, kMethod, "IsVaild", {In(kU4, "ulVerifyFlags"), Retval(kU4, "pulStatus")}},
    {26, kMethod, "get_IssuerNode", {In(kStr, "bstrNodeName"), Retval(kStr, "pVal")}},
    {27, kMethod, "get_UserNode", {In(kStr, "bstrNodeName"), Retval(kStr, "pVal")}},
    {28, kGet, "TaxCode", {Retval(kStr, "pVal")}},
    {29, kGet, "DigestAlg", {Retval(kU4, "pVal")}},
    {30, kGet, "USCCode", {Retval(kStr, "pVal")}},
    {31, kGet, "DevIndex", {Retval(kInt, "pVal")}},
};

// put_Stream and get_Stream are Method rows rather than a property put and get pair, so each is
// its own member with its own DISPID (3 and 4). Both stream rows give InObject or RetvalObject an
// IStream. The input one passes VT_UNKNOWN as a third argument, which the certificate parameter of
// Encrypt leaves out.
constexpr MemberSpec kVELKEnvelopedDataMembers[] = {
    {1, kMethod, "ToString", {Retval(kStr, "pVal")}},
    {2, kMethod, "FromString", {In(kStr, "bstrCrypted")}},
    {3, kMethod, "put_Stream", {InObject("IStream", "pStream", VT_UNKNOWN)}},
    {4, kMethod, "get_Stream", {RetvalObject("IStream", "ppStream")}},
    {5, kMethod, "Encrypt", {In(kVar, "vrPlainContent"), In(kU4, "ulEncodingType"), InObject("IVELKCertificate", "pICertificate"), In(kU4, "ulEnvelopedType")}},
    {6, kMethod, "EncryptEx", {In(kVar, "vrPlainContent"), In(kU4, "ulCharset"), In(kStr, "bstrCert"), In(kU4, "ulSymmAlg"), In(kU4, "ulPadding"), In(kU4, "ulEnveloped"), In(kU4, "ulEncode")}},
};

// get_Certificate takes the certificate object as its only parameter and has no Retval, so it
// yields no call value. Sign and SignDigest take the certificate object first. In Verify and
// VerifyDigest it comes after the data or digest.
constexpr MemberSpec kVELKSignedDataMembers[] = {
    {1, kMethod, "SetObj", {In(kU4, "ulHandle")}},
    {2, kMethod, "ToString", {Retval(kStr, "pVal")}},
    {3, kMethod, "FromString", {In(kStr, "bstrSigned")}},
    {4, kMethod, "get_Content", {In(kU4, "ulEncodingType"), Retval(kStr, "pVal")}},
    {5, kMethod, "get_Certificate", {InObject("IVELKCertificate", "pICertificate")}},
    {6, kGet, "LocalTime", {Retval(kStr, "pVal")}},
    {7, kGet, "AlgId", {Retval(kU4, "pVal")}},
    {8, kGet, "type", {Retval(kU4, "pVal")}},
    {9, kMethod, "Verify", {In(kVar, "orgData"), In(kU4, "ulEncodingType"), InObject("IVELKCertificate", "pICertificate"), In(kStr, "bstrDesc"), Retval(kBool, "bPassed")}},
    {10, kMethod, "VerifyDigest", {In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg"), InObject("IVELKCertificate", "pICertificate"), Retval(kBool, "bPassed")}},
    {11, kMethod, "Sign", {InObject("IVELKCertificate", "pICert"), In(kVar, "data"), In(kU4, "ulEncodingType"), In(kStr, "bstrDesc"), In(kU4, "ulDigestAlg"), In(kU4, "ulSignType"), In(kU4, "ulSignFlags")}},
    {12, kMethod, "SignDigest", {InObject("IVELKCertificate", "pICert"), In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg"), In(kU4, "ulSignType"), In(kU4, "ulSignFlags")}},
};

// The rows that open a stream return it through RetvalObject. ReadStream, WriteStream and
// CloseStream take it back as an IStream parameter typed VT_UNKNOWN. WriteStream and WriteFile
// both end with the same optional vbInBinary flag.
constexpr MemberSpec kVELKStreamFactoryMembers[] = {
    {1, kMethod, "GetFileStream", {In(kStr, "bstrFilePath"), In(kU4, "ulFlags"), RetvalObject("IStream", "ppStream")}},
    {2, kMethod, "GetHttpStream", {In(kStr, "bstrHttpUrl"), In(kU4, "ulFlags"), RetvalObject("IStream", "ppStream")}},
    {3, kMethod, "OpenFileDialog", {In(kStr, "bstrCaption"), In(kStr, "bstrFilter"), Retval(kStr, "pbstrFilePath")}},
    {4, kMethod, "OpenPathDialog", {In(kStr, "bstrCaption"), In(kStr, "bstrDefault"), Retval(kStr, "pbstrPathPath")}},
    {5, kMethod, "ReadStream", {InObject("IStream", "pStream", VT_UNKNOWN), Retval(kStr, "pbstrContent")}},
    {6, kMethod, "WriteStream", {InObject("IStream", "pStream", VT_UNKNOWN), In(kStr, "bstrContent"), InOptional(kBool, "vbInBinary")}},
    {7, kMethod, "CloseStream", {InObject("IStream", "pStream", VT_UNKNOWN)}},
    {8, kMethod, "ReadFile", {In(kStr, "bstrFilePath"), Retval(kStr, "pbstrContent")}},
    {9, kMethod, "WriteFile", {In(kStr, "bstrFilePath"), In(kStr, "bstrContent"), InOptional(kBool, "vbInBinary")}},
    {10, kMethod, "DestroyFile", {In(kStr, "bstrFilePath")}},
    {11, kMethod, "CreateFolder", {In(kStr, "bstrFolder")}},
    {12, kMethod, "OpenFolder", {In(kStr, "bstrFolder")}},
    {13, kMethod, "DestroyFolder", {In(kStr, "bstrFolder")}},
};

// This interface has a single method, so its only DISPID is 1.
constexpr MemberSpec kVELKVersionMembers[] = {
    {1, kMethod, "GetVersion", {Retval(kStr, "pVal")}},
};

// Names are kept as the type library spells them, mixed case included (messageImprint,
// verifyWithDigest). Every certificate argument here is a string (bstrSrvCert, bstrUsrCert), never
// an IVELKCertificate object.
constexpr MemberSpec kVELKTimestampMembers[] = {
    {1, kMethod, "FromString", {In(kStr, "bstrTimeStamp")}},
    {2, kGet, "LocalTime", {Retval(kStr, "pVal")}},
    {3, kGet, "messageImprint", {Retval(kStr, "pVal")}},
    {4, kGet, "messageImprintAlg", {Retval(kU4, "pVal")}},
    {5, kGet, "certificate", {Retval(kStr, "pVal")}},
    {6, kGet, "signature", {Retval(kStr, "pVal")}},
    {7, kMethod, "Verify", {In(kStr, "bstrSrvCert")}},
    {8, kMethod, "verifyWithDigest", {In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg"), In(kStr, "bstrSrvCert")}},
    {9, kMethod, "verifyWithMessage", {In(kStr, "bstrMessage"), In(kU4, "ulCharset"), In(kU4, "ulDigestAlg"), In(kStr, "bstrSrvCert"), In(kStr, "bstrUsrID"), In(kStr, "bstrUsrCert")}},
    {10, kMethod, "verifyWithFile", {In(kStr, "bstrFilePath"), In(kU4, "ulDigestAlg"), In(kStr, "bstrSrvCert"), In(kStr, "bstrUsrID"), In(kStr, "bstrUsrCert")}},
    {11, kMethod, "signWithDigest", {In(kStr, "bstrService"), In(kStr, "bstrDigest"), In(kU4, "ulDigestAlg")}},
    {12, kMethod, "signWithMessage", {In(kStr, "bstrService"), In(kStr, "bstrMessage"), In(kU4, "ulCharset"), In(kU4, "ulDigestAlg"), In(kStr, "bstrUsrID"), In(kStr, "bstrUsrCert")}},
    {13, kMethod, "signWithFile", {In(kStr, "bstrService"), In(kStr, "bstrFilePath"), In(kU4, "ulDigestAlg"), In(kStr, "bstrUsrID"), In(kStr, "bstrUsrCert")}},
    {14, kMethod, "ToString", {Retval(kStr, "pVal")}},
};

// This table follows the device enumerator's layout: an enumeration method at DISPID 1, Count at 2
// and get_Item at 3. Only EnumCert's last parameter, ulRefresh, is optional.
constexpr MemberSpec kVELKCertificateEnumMembers[] = {
    {1, kMethod, "EnumCert", {In(kU4, "ulFlags"), In(kU4, "ulKeyIndex"), In(kU4, "ulAlg"), In(kU4, "ulUsage"), InOptional(kU4, "ulRefresh")}},
    {2, kGet, "Count", {Retval(kU4, "pVal")}},
    {3, kMethod, "get_Item", {In(kU4, "ulIndex"), InObject("IVELKCertificate", "pICertificate")}},
};
// clang-format on

}  // namespace

// Each spec joins the interface name, its IID parsed by MakeGuid from braced GUID text, and its
// member table. The tables sit in an unnamed namespace, so other files reach them only through
// these specs. The GUID is the interface's identity to COM clients, so editing its text makes a
// different interface.
const velk::InterfaceSpec kIVELKDeviceEnum{
    "IVELKDeviceEnum", velk::MakeGuid("{E795253A-7388-4664-BF71-2A0AB6F820DE}"), kVELKDeviceEnumMembers};
const velk::InterfaceSpec kIVELKDevice{
    "IVELKDevice", velk::MakeGuid("{105E5FA0-710F-47F7-AB18-112132118051}"), kVELKDeviceMembers};
// The object parameters of the device, enveloped-data, signed-data and certificate-enum tables
// name this interface by the same text, "IVELKCertificate".
const velk::InterfaceSpec kIVELKCertificate{
    "IVELKCertificate", velk::MakeGuid("{66374558-10E0-48CF-ABEB-E1DFD511BA89}"), kVELKCertificateMembers};
const velk::InterfaceSpec kIVELKEnvelopedData{"IVELKEnvelopedData",
                                              velk::MakeGuid("{09F42660-A5F0-413E-A2F8-DFCDCA7E4172}"),
                                              kVELKEnvelopedDataMembers};
const velk::InterfaceSpec kIVELKSignedData{
    "IVELKSignedData", velk::MakeGuid("{C6F3EE9F-D074-4D15-88A6-4A885828E790}"), kVELKSignedDataMembers};
const velk::InterfaceSpec kIVELKStreamFactory{"IVELKStreamFactory",
                                              velk::MakeGuid("{F290917D-305C-49C1-880A-6A23F8FBD5DC}"),
                                              kVELKStreamFactoryMembers};
const velk::InterfaceSpec kIVELKVersion{
    "IVELKVersion", velk::MakeGuid("{142B948D-4100-4608-AB55-A9CAACE4C3AE}"), kVELKVersionMembers};
const velk::InterfaceSpec kIVELKTimestamp{
    "IVELKTimestamp", velk::MakeGuid("{D6E3DD78-16AB-483D-A12F-1146B4999D59}"), kVELKTimestampMembers};
const velk::InterfaceSpec kIVELKCertificateEnum{"IVELKCertificateEnum",
                                                velk::MakeGuid("{DDA86A78-1430-4318-B2E6-21CE6305FB35}"),
                                                kVELKCertificateEnumMembers};

}  // namespace tessmoor::script
