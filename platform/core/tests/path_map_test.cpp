/*
 * Checks velk_map_path, which turns a Windows drive path into a path under the root read from
 * VELK_ROOT, and velk_root itself. The drive letter becomes a lowercase folder and both kinds of
 * separator become '/'. A '..' component, or a relative, drive-less, UNC or non-letter-drive path,
 * is refused with 0. The returned length leaves out the NUL. A buffer that is too small gets
 * nothing written, and the call returns the needed length.
 */
#include "temp_root.h"

#include "velk/platform.h"

#include <cstring>
#include <string>

namespace {

class PlatformPathMap : public TempRootTest {
 protected:
  // The mapped path, or "" when velk_map_path returns 0.
  static std::string map(const char* windowsPath) {
    // The returned length excludes the NUL, so the string is built from n bytes.
    char out[512];
    size_t n = velk_map_path(windowsPath, out, sizeof out);
    return n == 0 ? std::string() : std::string(out, n);
  }
};

TEST_F(PlatformPathMap, MapsDrivePathsIntoTheRoot) {
  struct Case {
    const char* windows;
    const char* underRoot;  // nullptr: refused
  };
  // Only a whole '..' component is refused; names such as a..b or ..x pass through.
  const Case cases[] = {
      {"C:\\kivlog\\kivskflog.log", "/c/kivlog/kivskflog.log"},
      {"c:\\halvex\\tokenobj.db", "/c/halvex/tokenobj.db"},
      {"D:/Program Files/Velk/app.ini", "/d/Program Files/Velk/app.ini"},
      {"E:\\mixed/seps\\x", "/e/mixed/seps/x"},
      {"C:\\", "/c/"},
      {"C:\\a..b\\.hidden\\..x", "/c/a..b/.hidden/..x"},
      {"C:\\kivlog\\..\\..\\etc\\passwd", nullptr},
      {"C:\\..", nullptr},
      {"C:/a/../b", nullptr},
      {"C:\\a\\..", nullptr},
      {"C:kivlog", nullptr},
      {"C:", nullptr},
      {"kivlog\\kivskflog.log", nullptr},
      {"/var/lib/velk/x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"1:\\x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    // The expected path is the root with the table's suffix after it, e.g. root_ + "/c/c".
    std::string expected = c.underRoot ? root_ + c.underRoot : std::string();
    EXPECT_EQ(map(c.windows), expected);
  }
}

TEST_F(PlatformPathMap, ReportsTheNeededLengthWhenTheBufferIsSmall) {
  const std::string expected = root_ + "/c/kivlog/kivskflog.log";
  const size_t len = expected.size();

  std::string buf(len, '#');
  // A buffer of exactly the path's length has no room for the NUL. It counts as too small: the
  // needed length comes back and the error is insufficient buffer.
  EXPECT_EQ(velk_map_path("C:\\kivlog\\kivskflog.log", buf.data(), len), len);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_INSUFFICIENT_BUFFER});
  EXPECT_EQ(buf, std::string(len, '#'));  // nothing written, no NUL past the end
  // A null buffer of size 0 asks for the length alone.
  EXPECT_EQ(velk_map_path("C:\\kivlog\\kivskflog.log", nullptr, 0), len);

  std::string exact(len + 1, '#');
  // With one byte more, the same length comes back, now with the path and its NUL written.
  EXPECT_EQ(velk_map_path("C:\\kivlog\\kivskflog.log", exact.data(), len + 1), len);
  EXPECT_STREQ(exact.c_str(), expected.c_str());
}

TEST_F(PlatformPathMap, RootComesFromTheEnvironmentOnEachCall) {
  EXPECT_STREQ(velk_root(), root_.c_str());
  setenv("VELK_ROOT", (root_ + "/").c_str(), 1);  // a trailing slash is not doubled
  EXPECT_EQ(map("C:\\x"), root_ + "/c/x");

  unsetenv("VELK_ROOT");
  // When VELK_ROOT is unset, or set to an empty string, the root falls back to /var/lib/velk.
  EXPECT_STREQ(velk_root(), "/var/lib/velk");
  EXPECT_EQ(map("C:\\kivlog\\kivskflog.log"), "/var/lib/velk/c/kivlog/kivskflog.log");
  setenv("VELK_ROOT", "", 1);
  EXPECT_STREQ(velk_root(), "/var/lib/velk");
}

}  // namespace
