/* IObjectSafety: what an object declares safe for scripts on untrusted
 * pages. velk::SafetyOptions holds one object's enabled options and answers
 * both calls for it: an interface is supported when the object answers it
 * (QueryInterface); the supported options are fixed per class. */
#ifndef VELK_AUTOMATION_OBJECT_SAFETY_H
#define VELK_AUTOMATION_OBJECT_SAFETY_H

#include "velk/com.h"

inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

// {CB5BDC81-93C1-11CF-8F20-00805F2CD064}
inline constexpr IID IID_IObjectSafety = {
    0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};

class IObjectSafety : public IUnknown {
 public:
  virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                            DWORD* pdwEnabledOptions) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) = 0;

 protected:
  ~IObjectSafety() = default;
};

namespace velk {

class SafetyOptions {
 public:
  explicit SafetyOptions(DWORD supported) : supported_(supported) {}

  /* For an interface self answers: the supported options and those enabled
   * now (none at first), S_OK. For any other: 0 and 0 and the failure of
   * the query (E_NOINTERFACE). E_POINTER without both out-pointers. */
  HRESULT Get(IUnknown* self, REFIID riid, DWORD* supported, DWORD* enabled) const;
  /* E_NOINTERFACE for an interface self does not answer, E_FAIL for a mask
   * with bits outside the supported options; else the options under mask
   * become those of wanted: enabled = (enabled & ~mask) | (mask & wanted). */
  HRESULT Set(IUnknown* self, REFIID riid, DWORD mask, DWORD wanted);

 private:
  DWORD supported_;
  DWORD enabled_ = 0;
};

}  // namespace velk

#endif
