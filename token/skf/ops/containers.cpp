// Creating, opening, closing, listing, describing and deleting containers.
#include "container_ops.h"

#include "caller_text.h"
#include "card_refs.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_registry.h"
#include "kiv_log.h"
#include "name_lists.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

using pemberx::CheckCallerText;
using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// Returns CheckCallerText's result unchanged, so each export gives that result as is. The label
// for its messages is the operation followed by ". szContainerName", for example
// "Kiv_OpenContainer. szContainerName".
std::uint32_t ContainerName(const char* szContainerName, std::string_view operation,
                            std::string_view& name) {
  return CheckCallerText(szContainerName, 1, pemberx::kMaxContainerNameLen,
                         std::string(operation) + ". szContainerName", name);
}

// The container's two identifier bytes from a create or open answer.
bool TakeContainerId(std::span<const std::uint8_t> answer, std::uint32_t answerLen,
                     std::string_view command, KivContainer& record) {
  // The answer array always has two bytes, so the length the card reported is checked, not the
  // array size. Callers turn false into SAR_CARD_STATUS_ERR.
  if (answerLen < 2) {
    KIV_LOG_ERROR(std::string(command) + " answer length", answerLen);
    return false;
  }
  record.ContainerID[0] = answer[0];
  record.ContainerID[1] = answer[1];
  return true;
}

// Stores the device, the application and the application's identifier in the record, so later
// container commands need only the record. Only the name's bytes are copied; no terminator is
// written here.
void Fill(KivContainer& record, KivApplication& app, std::string_view name) {
  record.pDev = app.pDev;
  record.pApp = &app;
  record.AppID[0] = app.AppID[0];
  record.AppID[1] = app.AppID[1];
  std::copy(name.begin(), name.end(), record.szContainerName);
}

// Opens the named container on the card; its identifier into `answer`.
std::uint32_t OpenOnCard(KivApplication& app, std::string_view name, std::array<std::uint8_t, 2>& answer,
                         std::uint32_t& answerLen) {
  // Zero is success. Any other status word is mapped through the open-container table. The caller
  // must check answerLen.
  if (const std::uint32_t sw = pemberx::COS_OpenContainer(app.pDev->hCard, pemberx::AppIdOf(app),
                                                          name, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kOpenContainer, StatusTable::openContainer, sw);
  }
  return SAR_OK;
}

// The information answer of the record's container, at most 11 bytes.
std::uint32_t ReadInfo(KivContainer& container, std::array<std::uint8_t, kContainerInfoSize>& info,
                       std::uint32_t& infoLen) {
  // The container is addressed by the application identifier stored in the record and by its name,
  // not by its two-byte container identifier. Failures map through the same open-container table
  // that OpenOnCard uses.
  if (const std::uint32_t sw = pemberx::COS_GetContainerInfo(
          container.pDev->hCard, {container.AppID[0], container.AppID[1]},
          pemberx::ContainerNameOf(container), info, infoLen);
      sw != 0) {
    return CommandFailure(cmd::kGetContainerInfo, StatusTable::openContainer, sw);
  }
  return SAR_OK;
}

}  // namespace

// phContainer and the name are checked before anything is allocated or sent. The HandleOwner keeps
// the record until both card commands succeed. On every earlier return, *phContainer is left as it
// was.
std::uint32_t Kiv_CreateContainer(KivApplication& app, const char* szContainerName,
                                  KivContainer** phContainer) {
  KIV_LOG_DEBUG("Kiv_CreateContainer begin.", 0);
  if (phContainer == nullptr) {
    KIV_LOG_ERROR("Kiv_CreateContainer. phContainer == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = ContainerName(szContainerName, "Kiv_CreateContainer", name);
      rv != SAR_OK) {
    return rv;
  }
  pemberx::HandleOwner<KivContainer> record = pemberx::NewHandle<KivContainer>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_CreateContainer->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  std::array<std::uint8_t, 2> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_CreateContainer(app.pDev->hCard, pemberx::AppIdOf(app),
                                                            name, answer, answerLen);
      sw != 0) {
    // A failed create returns before any open is tried.
    return CommandFailure(cmd::kCreateContainer, StatusTable::createContainer, sw);
  }
  if (!TakeContainerId(answer, answerLen, "COS_CreateContainer.", *record)) {
    return SAR_CARD_STATUS_ERR;
  }
  Fill(*record, app, name);
  // Opened on the card as well; the identifier of the create answer stays.
  std::array<std::uint8_t, 2> openAnswer{};
  std::uint32_t openAnswerLen = 0;
  // When the open fails, the container stays created on the card. The caller gets the open's error
  // and no handle.
  if (std::uint32_t rv = OpenOnCard(app, name, openAnswer, openAnswerLen); rv != SAR_OK) {
    return rv;
  }
  *phContainer = record.release();
  KIV_LOG_DEBUG("Kiv_CreateContainer end.", 0);
  return SAR_OK;
}

// Checks run in the same order as in Kiv_CreateContainer, but only the open command is sent. The
// identifier is taken from its answer.
std::uint32_t Kiv_OpenContainer(KivApplication& app, const char* szContainerName,
                                KivContainer** phContainer) {
  KIV_LOG_DEBUG("Kiv_OpenContainer begin.", 0);
  if (phContainer == nullptr) {
    KIV_LOG_ERROR("Kiv_OpenContainer. phContainer == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = ContainerName(szContainerName, "Kiv_OpenContainer", name);
      rv != SAR_OK) {
    return rv;
  }
  pemberx::HandleOwner<KivContainer> record = pemberx::NewHandle<KivContainer>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_OpenContainer->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  std::array<std::uint8_t, 2> answer{};
  std::uint32_t answerLen = 0;
  if (std::uint32_t rv = OpenOnCard(app, name, answer, answerLen); rv != SAR_OK) return rv;
  if (!TakeContainerId(answer, answerLen, "COS_OpenContainer.", *record)) {
    return SAR_CARD_STATUS_ERR;
  }
  Fill(*record, app, name);
  *phContainer = record.release();
  KIV_LOG_DEBUG("Kiv_OpenContainer end.", 0);
  return SAR_OK;
}

// The container is addressed by Ref4Of(container), not by name. The record is neither changed nor
// freed here.
std::uint32_t Kiv_CloseContainer(KivContainer& container) {
  KIV_LOG_DEBUG("Kiv_CloseContainer begin.", 0);
  if (const std::uint32_t sw =
          pemberx::COS_CloseContainer(container.pDev->hCard, pemberx::Ref4Of(container));
      sw != 0) {
    return CommandFailure(cmd::kCloseContainer, StatusTable::closeContainer, sw);
  }
  KIV_LOG_DEBUG("Kiv_CloseContainer end.", 0);
  return SAR_OK;
}

// No open record is needed. The container is addressed by the application's identifier and the
// name. A NULL or badly sized name returns before anything is sent.
std::uint32_t Kiv_DeleteContainer(KivApplication& app, const char* szContainerName) {
  KIV_LOG_DEBUG("Kiv_DeleteContainer begin.", 0);
  std::string_view name;
  if (std::uint32_t rv = ContainerName(szContainerName, "Kiv_DeleteContainer", name);
      rv != SAR_OK) {
    return rv;
  }
  if (const std::uint32_t sw =
          pemberx::COS_DeleteContainer(app.pDev->hCard, pemberx::AppIdOf(app), name);
      sw != 0) {
    return CommandFailure(cmd::kDeleteContainer, StatusTable::deleteContainer, sw);
  }
  KIV_LOG_DEBUG("Kiv_DeleteContainer end.", 0);
  return SAR_OK;
}

// pulSize is checked here, so ListNames always gets a usable size pointer. ListNames runs the
// enumerate command through the lambda and handles a NULL szContainerName as a length-only
// request. The last argument is its log text for that case.
std::uint32_t Kiv_EnumContainer(KivApplication& app, char* szContainerName,
                                std::uint32_t* pulSize) {
  KIV_LOG_DEBUG("Kiv_EnumContainer begin.", 0);
  if (pulSize == nullptr) {
    KIV_LOG_ERROR("Kiv_EnumContainer. pulSize == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::uint32_t rv = pemberx::ListNames(
      cmd::kEnumContainer, StatusTable::enumeration,
      [&](pemberx::Out out, std::uint32_t& outLen) {
        return pemberx::COS_EnumContainer(app.pDev->hCard, pemberx::AppIdOf(app), out, outLen);
      },
      szContainerName, pulSize, "Kiv_EnumContainer szContainerName == NULL.");
  if (rv != SAR_OK) return rv;
  KIV_LOG_DEBUG("Kiv_EnumContainer end.", 0);
  return SAR_OK;
}

// Reads the whole information answer and keeps only its first byte. For example, an answer
// starting with 2 gives *pulContainerType = 2 (SM2).
std::uint32_t Kiv_GetContainerType(KivContainer& container, std::uint32_t* pulContainerType) {
  KIV_LOG_DEBUG("Kiv_GetContainerType begin.", 0);
  if (pulContainerType == nullptr) {
    KIV_LOG_ERROR("Kiv_GetContainerType. pulContainerType == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::array<std::uint8_t, kContainerInfoSize> info{};
  std::uint32_t infoLen = 0;
  if (std::uint32_t rv = ReadInfo(container, info, infoLen); rv != SAR_OK) return rv;
  // An empty answer is a card error, not type 0.
  if (infoLen < 1) {
    KIV_LOG_ERROR("COS_GetContainerInfo. answer length", infoLen);
    return SAR_CARD_STATUS_ERR;
  }
  *pulContainerType = info[0];
  KIV_LOG_DEBUG("Kiv_GetContainerType end.", info[0]);
  return SAR_OK;
}

std::uint32_t Kiv_GetContainerInfo(KivContainer& container, std::uint8_t* pbInfo) {
  KIV_LOG_DEBUG("Kiv_GetContainerInfo begin.", 0);
  if (pbInfo == nullptr) {
    KIV_LOG_ERROR("Kiv_GetContainerInfo. pbInfo == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::array<std::uint8_t, kContainerInfoSize> info{};
  std::uint32_t infoLen = 0;
  if (std::uint32_t rv = ReadInfo(container, info, infoLen); rv != SAR_OK) return rv;
  // Copies exactly the infoLen bytes the card answered, at most kContainerInfoSize. The caller's
  // buffer must hold 11 bytes, and its bytes past infoLen are left untouched.
  std::copy_n(info.begin(), infoLen, pbInfo);
  KIV_LOG_DEBUG("Kiv_GetContainerInfo end.", infoLen);
  return SAR_OK;
}
