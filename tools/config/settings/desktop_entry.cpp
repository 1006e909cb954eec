/*
 * Builds and writes the XDG autostart entry for the key manager. autostartFolder picks the
 * system-wide folder, execValue and entryText compose the file's text, and writeEntry stores it by
 * writing a temporary file and renaming it over the entry.
 */
#include "settings/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillset {

std::filesystem::path autostartFolder() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // Only the part before the first ':' is kept; with no ':' the whole value is kept.
  std::string first = dirs != nullptr ? std::string(dirs).substr(0, std::string(dirs).find(':'))
                                      : std::string();
  // An empty first entry, as in an empty value or ":/second", falls back to /etc/xdg rather than
  // using a later entry.
  if (first.empty()) first = "/etc/xdg";
  return std::filesystem::path(first) / "autostart";
}

std::string execValue(std::string_view program) {
  // Inside the quotes '"', '`', '$' and '\' take a backslash; '%' is doubled
  // as it starts a field code. The value as a whole is a string, whose own
  // escapes double the backslashes again and spell out control characters.
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string entryText(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessmoor\n"
         "Exec=" + execValue(program) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

int writeEntry(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.value();
  // The temporary file sits in the target's folder, so the rename stays on one filesystem and
  // replaces the entry in one step.
  std::string temp = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) return errno;
  // mkstemp creates the file 0600; fchmod sets 0644 whatever the umask is.
  int error = fchmod(fd, 0644) == 0 ? 0 : errno;
  for (size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is retried; any other error ends the loop.
      if (errno != EINTR) error = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename so a crash cannot leave a renamed entry with unwritten contents.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), file.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the old entry is left untouched.
  if (error != 0) unlink(temp.c_str());
  return error;
}

}  // namespace quillset
