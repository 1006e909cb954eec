// The program copied to another folder writes that folder into the Run value
// and the autostart entry. The copy runs offscreen with a preloaded helper
// that ticks the box and presses OK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillset_fixture.h"
#include "settings/desktop_entry.h"

namespace {

class QuillsetProgram : public quillsettest::QuillsetTest {};

TEST_F(QuillsetProgram, CopyInAnotherFolderWritesThatFolder) {
  const std::string folder = root_ + "/other folder/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(QUILLSET_PROGRAM, folder + "quillset");
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  const std::string command =
      "QT_QPA_PLATFORM=offscreen LD_PRELOAD='" QUILLSET_AUTOPILOT "' ASAN_OPTIONS='" + asan +
      ":verify_asan_link_order=0' timeout 60 '" + folder + "quillset'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const regtest::Read run = runValue();
  ASSERT_EQ(run.err, VELK_ERROR_SUCCESS);
  EXPECT_EQ(std::string(run.data.begin(), run.data.end()), folder + "tessmoor");
  EXPECT_EQ(entryText(), quillset::entryText(folder + "tessmoor"));
}

}  // namespace
