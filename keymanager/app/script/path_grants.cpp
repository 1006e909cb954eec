// Canonical paths and the grant rule of the stream factory.
#include "app/script/path_grants.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "foundation/support/folders.h"
#include "foundation/support/trace.h"
#include "velk/automation/bstr.h"

namespace tessmoor::script {

namespace {

bool HasDotDotPart(std::u16string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"/\\", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (path.substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> CanonicalPath(std::u16string_view path) {
  if (path.empty() || HasDotDotPart(path)) return std::nullopt;
  const std::optional<std::string> local = LocalFolderPath(path);
  if (!local || local->empty() || (*local)[0] != '/') return std::nullopt;
  // The deepest part that exists is resolved; the rest, not made yet, holds
  // no link and (having no "..") cannot climb out of it.
  std::string head = *local;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  std::string tail;
  for (;;) {
    if (std::optional<std::string> real = RealPath(head)) {
      if (tail.empty()) return real;
      return (*real == "/" ? std::string() : *real) + tail;
    }
    // A part that is there but does not resolve (a dangling link, a loop of
    // links) is not a path still to be made: what is made "below" it would
    // land wherever the link leads.
    struct stat st {};
    if (lstat(head.c_str(), &st) == 0) return std::nullopt;
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string part = head.substr(slash);
    if (part != "/." && part != "/") tail = part + tail;
    head.erase(slash == 0 ? 1 : slash);
  }
}

bool PathGrants::Covers(std::string_view canonical) const { return IsPickedFile(canonical) || InFolder(canonical); }

bool PathGrants::InFolder(std::string_view canonical) const {
  for (const std::string& folder : folders_) {
    if (canonical == folder) return true;
    const bool isRoot = folder == "/";
    if (canonical.size() > folder.size() && canonical.substr(0, folder.size()) == folder &&
        (isRoot || canonical[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool PathGrants::IsPickedFile(std::string_view canonical) const {
  for (const std::string& file : files_) {
    if (canonical == file) return true;
  }
  return false;
}

KeyManagerResult AgreedPath(const PathGrants& grants, app::Prompter* prompter, std::u16string_view path,
                            std::u16string_view operation, std::string& canonical, AskRule rule) {
  constexpr char kTag[] = "AgreedPath";
  std::optional<std::string> c = CanonicalPath(path);
  if (!c) {
    KM_TRACE_ERROR(kTag, "Path is wrong: %s", velk::Utf16ToUtf8(path).c_str());
    return KMR_BAD_ARGUMENT;
  }
  canonical = std::move(*c);
  const bool granted = rule == AskRule::UnlessGranted    ? grants.Covers(canonical)
                       : rule == AskRule::UnlessInFolder ? grants.InFolder(canonical)
                                                         : false;
  if (granted) return KMR_SUCCESS;
  if (prompter == nullptr) {
    KM_TRACE_ERROR(kTag, "No one to ask about %s", canonical.c_str());
    return KMR_CANCELLED;
  }
  std::u16string text = u"This page asks to ";
  text += operation;
  text += u":\n";
  text += velk::Utf8ToUtf16(canonical);
  text += u"\n\nDo you allow it?";
  if (!prompter->AskConsent(text, u"Tessmoor")) {
    KM_TRACE_ERROR(kTag, "User refused: %s", canonical.c_str());
    return KMR_CANCELLED;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor::script
