/* Rich errors: an object that answers ISupportErrorInfo for an interface
 * leaves, when one of that interface's calls fails, an error object on the
 * calling thread (SetErrorInfo); Invoke hands its description and source to
 * the caller in EXCEPINFO. Each thread holds at most one error object; taking
 * it (GetErrorInfo) clears it. */
#ifndef VELK_AUTOMATION_ERROR_INFO_H
#define VELK_AUTOMATION_ERROR_INFO_H

#include <string_view>

#include "velk/automation/bstr.h"
#include "velk/com_ptr.h"

// {1CF2B120-547D-101B-8E65-08002B2BD119}
inline constexpr IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
// {DF0B3D60-548F-101B-8E65-08002B2BD119}
inline constexpr IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

class IErrorInfo : public IUnknown {
 public:
  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

 protected:
  ~IErrorInfo() = default;
};

class ISupportErrorInfo : public IUnknown {
 public:
  // S_OK when the interface's calls leave error objects, else S_FALSE.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

// Makes perrinfo (null clears) the calling thread's error object.
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands the thread's error object to the caller and clears it; S_FALSE and
// null when there is none.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

namespace velk {

// A new error object: the interface the error came from, a source (as a
// ProgID) and a description.
ComPtr<IErrorInfo> MakeErrorInfo(const IID& iid, std::string_view source, std::string_view description);

}  // namespace velk

#endif
