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

namespace tessmoor::script {

/* The canonical local form of a path a page names (a drive path maps into
 * the system root, a path beginning with '/' is kept); nothing for a path
 * that is not rooted or that has a ".." part. */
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

 private:
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

}  // namespace tessmoor::script

#endif
