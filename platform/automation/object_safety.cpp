/*
 * Reports and updates the safety option bits of an object, only for an interface it answers
 * through QueryInterface.
 */
#include "velk/automation/object_safety.h"

namespace velk {

namespace {

bool Answers(IUnknown* self, REFIID riid, HRESULT& hr) {
  void* p = nullptr;
  hr = self->QueryInterface(riid, &p);
  // The probe's reference is released at once; a success with a null pointer counts as
  // E_NOINTERFACE.
  if (SUCCEEDED(hr) && p != nullptr) {
    static_cast<IUnknown*>(p)->Release();
    return true;
  }
  if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
  return false;
}

}  // namespace

HRESULT SafetyOptions::Get(IUnknown* self, REFIID riid, DWORD* supported, DWORD* enabled) const {
  if (supported == nullptr || enabled == nullptr) return E_POINTER;
  *supported = 0;
  *enabled = 0;
  HRESULT hr = S_OK;
  if (!Answers(self, riid, hr)) return hr;
  *supported = supported_;
  *enabled = enabled_;
  return S_OK;
}

HRESULT SafetyOptions::Set(IUnknown* self, REFIID riid, DWORD mask, DWORD wanted) {
  HRESULT hr = S_OK;
  if (!Answers(self, riid, hr)) return E_NOINTERFACE;
  if ((mask & ~supported_) != 0) return E_FAIL;
  // Bits outside mask keep their value: enabled 0b01, mask 0b11, wanted 0b10 gives 0b10.
  enabled_ = (enabled_ & ~mask) | (mask & wanted);
  return S_OK;
}

}  // namespace velk
