// The folder of emulated readers: every file "NAME.token" in it is a token
// inserted in the reader NAME, with its control files next to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pcscsim {

class TokenFolder {
 public:
  explicit TokenFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // The reader names, with a token or empty, in byte order of their names.
  std::vector<std::string> readers() const;
  // Whether the reader holds a token.
  bool present(std::string_view reader) const;
  // Whether the reader is there without a token.
  bool emptyReader(std::string_view reader) const;

  std::filesystem::path token(std::string_view reader) const { return file(reader, ".token"); }
  std::filesystem::path faults(std::string_view reader) const { return file(reader, ".faults"); }
  // Where a token taken out by a "pull" fault waits, its card kept, to be put back.
  std::filesystem::path pulled(std::string_view reader) const { return file(reader, ".pulled"); }
  // A reader without a token; each connection it refused is a line in it.
  std::filesystem::path empty(std::string_view reader) const { return file(reader, ".empty"); }
  // The number in "NAME.inserted" that tells one insertion of a token from
  // the next (0 when there is none).
  std::uint64_t insertion(std::string_view reader) const;
  std::filesystem::path lockFile() const { return dir_ / ".lock"; }
  // The file "NAME<suffix>" as plain text, for the checks every exchange
  // makes (a path object costs more to build than the check itself).
  std::string fileText(std::string_view reader, std::string_view suffix) const;

  // Every faults file of the folder: the folder-wide ".faults" first, then
  // the readers' ones in name order.
  std::vector<std::filesystem::path> allFaultFiles() const;

  // A name that can stand for a reader: not empty, not hidden, no slash.
  static bool validName(std::string_view reader);

 private:
  std::filesystem::path file(std::string_view reader, std::string_view suffix) const;
  std::filesystem::path dir_;
};

}  // namespace pcscsim
