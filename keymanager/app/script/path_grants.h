/* The paths a page's user agreed to, and the rule that tells whether a path
 * is among them. A path is compared in its canonical form: symbolic links
 * resolved (the deepest existing ancestor's, for a path not yet made) and
 * no "." or ".." left, so neither a ".." part nor a link inside a granted
 * folder that points out of it can reach a file the user did not agree to.
 * The grants live as long as the object that keeps them, which belongs to
 * one page session. */
#ifndef TESSMOOR_APP_SCRIPT_PATH_GRANTS_H
#define TESSMOOR_APP_SCRIPT_PATH_GRANTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/prompter/prompter.h"
#include "foundation/support/result_codes.h"

namespace tessmoor::script {

/* The canonical local form of a path a page names (a drive path maps into
 * the system root, a path beginning with '/' is kept); nothing for a path
 * that is not rooted, that has a ".." part, or that leads through a link
 * that resolves to nothing. */
std::optional<std::string> CanonicalPath(std::u16string_view path);

class PathGrants {
 public:
  // Both take canonical paths.
  void GrantFile(std::string canonical) { files_.push_back(std::move(canonical)); }
  void GrantFolder(std::string canonical) { folders_.push_back(std::move(canonical)); }

  // The canonical path is a granted file, or a granted folder or lies below one.
  bool Covers(std::string_view canonical) const;
  // The canonical path is exactly a granted file.
  bool IsPickedFile(std::string_view canonical) const;
  // The canonical path is a granted folder or lies below one.
  bool InFolder(std::string_view canonical) const;

 private:
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// When the user is asked about a path.
enum class AskRule {
  UnlessGranted,   // a path the grants cover goes without a question
  UnlessInFolder,  // only a path in a picked folder goes without a question:
                   // a file picked to be opened is not replaced unasked
  Always,
};

/* The canonical form of a path the user agreed to for the operation (a
 * short phrase such as "read the file"): without a question when the rule
 * allows, else when the user allows it in a question that names the
 * operation and the full canonical path. 0x81000004 for a path that has no
 * canonical form, 0x81000007 when refused or when there is no prompter to
 * ask. */
KeyManagerResult AgreedPath(const PathGrants& grants, app::Prompter* prompter, std::u16string_view path,
                            std::u16string_view operation, std::string& canonical,
                            AskRule rule = AskRule::UnlessGranted);

}  // namespace tessmoor::script

#endif
