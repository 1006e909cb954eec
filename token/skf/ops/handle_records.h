// The records behind the SKF handles, seen only by the operation layer.
#pragma once

#include "handles.h"
#include "kiv_mutex.h"

#include <winscard.h>

#include <cstdint>
#include <string>

// Behind DEVHANDLE: one connection to a token reader.
struct KivDevice {
  SCARDHANDLE hCard = 0;
  pemberx::MutexHandle hMutex;  // "Global\PEMBERXMUTEX", closed with the record
  SCARDCONTEXT hContext = 0;
  // The reader connected to: it names the token, whose card state every
  // connection to it shares.
  std::string readerName;
};

// Behind HAPPLICATION.
struct KivApplication {
  KivDevice* pDev = nullptr;
  char szAppName[64] = {};
  std::uint8_t AppID[2] = {};
  std::uint8_t OpenInfo[4] = {};
};

// Behind HCONTAINER.
struct KivContainer {
  KivDevice* pDev = nullptr;
  KivApplication* pApp = nullptr;
  std::uint8_t AppID[2] = {};
  char szContainerName[64] = {};  // at most 63 characters and the NUL
  std::uint8_t ContainerID[2] = {};
  // The RSA key lengths of the exchange [0] and signing [1] pairs as last
  // read from the card (0: not read). Key generation and import through
  // this handle forget them; an operation refused with a remembered length
  // reads it again.
  std::uint32_t rsaKeyBits[2] = {0, 0};
  void ForgetKeyBits() { rsaKeyBits[0] = rsaKeyBits[1] = 0; }
};

// Behind a session-key HANDLE. KeyRef: AppID (2), ContainerID (2), KeyID (2).
struct KivSessionKey {
  KivDevice* pDev = nullptr;
  std::uint32_t ulAlgID = 0;
  std::uint8_t KeyRef[6] = {};
};

// Behind a MAC HANDLE: the fields of the key it was made with.
struct KivMac {
  KivDevice* pDev = nullptr;
  std::uint32_t ulAlgID = 0;
  std::uint8_t KeyRef[6] = {};
};

// Behind a hash HANDLE.
struct KivHash {
  KivDevice* pDev = nullptr;
  std::uint32_t ulAlgID = 0;
  std::uint32_t InitFlag = 0;
};

// Behind an agreement HANDLE.
struct KivAgreement {
  KivDevice* pDev = nullptr;
  std::uint32_t ulAlgID = 0;
  std::uint8_t AppID[2] = {};
  std::uint8_t ContainerID[2] = {};
  std::uint32_t ulIDLen = 0;
  std::uint8_t ID[32] = {};
};
