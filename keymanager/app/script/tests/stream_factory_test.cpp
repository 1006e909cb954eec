// The stream factory as a page uses it: files read and written as streams
// and as Base64 under the user's consent, and the grant rule that keeps a
// page inside the files and folders the user agreed to.
#include "app/script/velk_stream_factory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/prompter/scripted_prompter.h"
#include "app/script/script_object.h"
#include "data_page_calls.h"
#include "script_fixture.h"

namespace {

using namespace tessmoor::script;
using tessmoor::app::PromptKind;
using tessmoor::app::PromptResult;
using tessmoor::app::ScriptedAnswer;
using tessmoor::app::ScriptedPrompter;
using script_test::PageCall;
using script_test::Str;
using script_test::Text;
using script_test::U4;
using velk::ComPtr;
using velk::Variant;

// Codes named by how these tests meet them: a refused argument, an operation not offered, a user's
// refusal or no one to ask, a file over the read limit, a file that cannot be opened, and a
// missing file to delete.
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x81000004u);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x81000005u);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x81000007u);
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x8100000Au);
constexpr HRESULT kCannotOpen = static_cast<HRESULT>(0x8100001Fu);
constexpr HRESULT kNoFile = static_cast<HRESULT>(0x8100005Cu);

// One consent answer: a refusal carries Cancel with consent false, and an agreement carries Ok
// with true; each is queued with prompter_.Add before the call that asks.
ScriptedAnswer Consent(bool yes) {
  ScriptedAnswer a = ScriptedAnswer::Of(PromptKind::Consent, yes ? PromptResult::Ok : PromptResult::Cancel);
  a.consent = yes;
  return a;
}
// Answers the open-file dialog with the given path.
ScriptedAnswer PickFile(const std::string& path) { return ScriptedAnswer::Of(PromptKind::OpenFile, PromptResult::Ok, path); }
// Answers the folder dialog with the given path, which is how GrantFolder grants it.
ScriptedAnswer PickFolder(const std::string& path) { return ScriptedAnswer::Of(PromptKind::Folder, PromptResult::Ok, path); }

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Writes the bytes over any earlier content; the temporary stream closes at the end of the
// statement.
void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets two folders under a fresh root, granted_ and outside_, neither granted until
// GrantFolder picks one, and a factory whose prompter gives only the answers the test queued.
class StreamFactoryTest : public script_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    granted_ = root_ + "/granted";
    outside_ = root_ + "/outside";
    std::filesystem::create_directories(granted_);
    std::filesystem::create_directories(outside_);
    factory_ = NewFactory();
  }
  // Finds the class by name and gives it the shared prompter; each call makes a separate object
  // with no grants, and an empty pointer if no class has that name.
  ComPtr<IDispatch> NewFactory() {
    for (const ScriptClass& c : ScriptClasses()) {
      if (c.name == "VELKStreamFactory") return CreateScriptObject(c, count_, StreamFactoryBehaviour(&prompter_));
    }
    return {};
  }
  // Counts only consent questions, so the dialog answers used by GrantFolder stay out of the
  // numbers the tests expect.
  size_t Consents() const {
    size_t n = 0;
    for (const auto& r : prompter_.Transcript()) n += r.kind == PromptKind::Consent ? 1 : 0;
    return n;
  }
  // Grants a folder the way a page gets one, through the folder dialog, which returns the picked
  // path as text; from then on that factory reads and makes files below it without asking.
  void GrantFolder(IDispatch* factory, const std::string& folder) {
    prompter_.Add(PickFolder(folder));
    auto r = PageCall(factory, "OpenPathDialog", {Str("Pick"), Str("")});
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(Text(r), folder);
  }

  velk::ObjectCount count_;
  ScriptedPrompter prompter_;
  std::string granted_, outside_;
  ComPtr<IDispatch> factory_;
};

// A file picked in the open dialog was given to be read: reading it asks
// nothing, but writing over it, emptying it as a stream or deleting it asks
// first, and a refusal leaves it as it was.
TEST_F(StreamFactoryTest, PickedFileIsReadFreelyButReplacedOrDeletedOnlyWhenAllowed) {
  const std::string file = outside_ + "/picked.bin";
  // Three bytes, among them 0x00 and 0xFE, whose Base64 is AAH+, so the read is shown to be
  // binary.
  Spit(file, std::string("\x00\x01\xfe", 3));
  prompter_.Add(PickFile(file));
  auto picked = PageCall(factory_.get(), "OpenFileDialog", {Str("Open"), Str("")});
  ASSERT_EQ(picked.hr, S_OK);
  EXPECT_EQ(Text(picked), file);
  // With an empty filter argument, the dialog is given a single filter, *.*.
  ASSERT_EQ(prompter_.Transcript().at(0).filters.size(), 1u);
  EXPECT_EQ(prompter_.Transcript()[0].filters[0].pattern, u"*.*");

  auto read = PageCall(factory_.get(), "ReadFile", {Str(file)});
  EXPECT_EQ(read.hr, S_OK);
  EXPECT_EQ(Text(read), "AAH+");
  // Flag 1 opens for reading without a question, while flag 2 below empties the file and so asks
  // first.
  EXPECT_EQ(PageCall(factory_.get(), "GetFileStream", {Str(file), U4(1)}).hr, S_OK);
  EXPECT_EQ(Consents(), 0u);

  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(file), Str("aGVsbG8="), Variant::Bool(true)}).hr, kCancelled);
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "GetFileStream", {Str(file), U4(2)}).hr, kCancelled);
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFile", {Str(file)}).hr, kCancelled);
  // Three refusals, one for each operation that changes the file; it keeps its three bytes.
  EXPECT_EQ(Slurp(file), std::string("\x00\x01\xfe", 3));
  EXPECT_EQ(Consents(), 3u);

  // Allowed: binary content is decoded; text goes in the ANSI code page without a terminator.
  prompter_.Add(Consent(true));
  // Variant::Bool(true) marks the content as Base64, so aGVsbG8= is written as the five bytes of
  // hello.
  EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(file), Str("aGVsbG8="), Variant::Bool(true)}).hr, S_OK);
  EXPECT_EQ(Slurp(file), "hello");
  prompter_.Add(Consent(true));
  // Without the flag, the text is written as it is.
  EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(file), Str("plain text")}).hr, S_OK);
  EXPECT_EQ(Slurp(file), "plain text");
  // Content that is not Base64 leaves the file as it was, and no temporary
  // file behind, without a question.
  EXPECT_NE(PageCall(factory_.get(), "WriteFile", {Str(file), Str("*not base64*"), Variant::Bool(true)}).hr, S_OK);
  EXPECT_EQ(Slurp(file), "plain text");
  // Only picked.bin is left in outside_, so no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_), std::filesystem::directory_iterator()), 1);

  prompter_.Add(Consent(true));
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFile", {Str(file)}).hr, S_OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Six consent questions: three refused and three allowed, and none for the Base64 failure.
  EXPECT_EQ(Consents(), 6u);
  // Every queued answer was used.
  EXPECT_EQ(prompter_.Unanswered(), 0u);
}

TEST_F(StreamFactoryTest, UngrantedPathsAskAndARefusalTouchesNothing) {
  const std::string file = outside_ + "/asked.txt";
  Spit(file, "old");
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(file), Str("bmV3"), Variant::Bool(true)}).hr, kCancelled);
  EXPECT_EQ(Slurp(file), "old");
  prompter_.Add(Consent(false));
  // Flag 2 on a path that does not exist would create it; after the refusal, nothing is made.
  EXPECT_EQ(PageCall(factory_.get(), "GetFileStream", {Str(outside_ + "/fresh.txt"), U4(2)}).hr, kCancelled);
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/fresh.txt"));

  prompter_.Add(Consent(true));
  EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(file), Str("bmV3"), Variant::Bool(true)}).hr, S_OK);
  EXPECT_EQ(Slurp(file), "new");
  const auto transcript = prompter_.Transcript();
  // Three questions were asked, the agreeing one last, at index 2.
  ASSERT_EQ(transcript.size(), 3u);
  // The question names the operation and the full path.
  EXPECT_NE(velk::Utf16ToUtf8(transcript[2].text).find("write the file"), std::string::npos);
  EXPECT_NE(velk::Utf16ToUtf8(transcript[2].text).find(file), std::string::npos);
}

TEST_F(StreamFactoryTest, GrantedFolderDoesNotReachOutOfIt) {
  GrantFolder(factory_.get(), granted_);
  Spit(outside_ + "/secret", "secret");
  std::filesystem::create_directories(granted_ + "/sub");
  Spit(granted_ + "/sub/inside", "inside");
  // The link leads from inside the granted folder to outside_, so a path through it leaves the
  // grant.
  std::filesystem::create_symlink(outside_, granted_ + "/link");

  // Below the granted folder: no question.
  auto inside = PageCall(factory_.get(), "ReadFile", {Str(granted_ + "/sub/inside")});
  EXPECT_EQ(inside.hr, S_OK);
  EXPECT_EQ(Text(inside), "aW5zaWRl");
  EXPECT_EQ(Consents(), 0u);

  // ".." parts are refused outright, without a question.
  for (const std::string& path : {granted_ + "/../outside/secret", granted_ + "/sub/../../outside/secret",
                                  granted_ + "\\..\\outside\\secret"}) {
    // The third path uses backslashes, so they count as separators for this check too.
    EXPECT_EQ(PageCall(factory_.get(), "ReadFile", {Str(path)}).hr, kBadArgument) << path;
  }
  EXPECT_EQ(Consents(), 0u);

  // A path outside, a link out of the folder, a sibling whose name only starts
  // like the folder's: each is asked about, and the refusal holds.
  std::filesystem::create_directories(granted_ + "-twin");
  Spit(granted_ + "-twin/f", "twin");
  const std::string asked[] = {outside_ + "/secret", granted_ + "/link/secret", granted_ + "-twin/f"};
  // Each path is asked about twice, once to read and once to write, and both are refused: three
  // paths give six questions.
  for (const std::string& path : asked) {
    prompter_.Add(Consent(false));
    EXPECT_EQ(PageCall(factory_.get(), "ReadFile", {Str(path)}).hr, kCancelled) << path;
    prompter_.Add(Consent(false));
    EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(path), Str("eA=="), Variant::Bool(true)}).hr, kCancelled)
        << path;
  }
  EXPECT_EQ(Consents(), 6u);
  // The question about the link names where it really leads.
  EXPECT_NE(velk::Utf16ToUtf8(prompter_.Transcript()[3].text).find(outside_ + "/secret"), std::string::npos);
  EXPECT_EQ(Slurp(outside_ + "/secret"), "secret");
  EXPECT_EQ(Slurp(granted_ + "-twin/f"), "twin");
}

// A link inside a granted folder that leads nowhere (to a file or folder not
// made yet, or round in a loop) is refused outright: nothing is made where
// it leads, and nothing is asked.
TEST_F(StreamFactoryTest, ALinkThatLeadsNowhereIsRefused) {
  GrantFolder(factory_.get(), granted_);
  // to-file and to-folder point at names in outside_ that do not exist yet, and loop points at
  // itself, so none of the three resolves.
  std::filesystem::create_symlink(outside_ + "/made.txt", granted_ + "/to-file");
  std::filesystem::create_symlink(outside_ + "/made", granted_ + "/to-folder");
  std::filesystem::create_symlink(granted_ + "/loop", granted_ + "/loop");
  for (const std::string& path : {granted_ + "/to-file", granted_ + "/to-folder/f", granted_ + "/loop"}) {
    SCOPED_TRACE(path);
    // Flag 2, WriteFile and CreateFolder would each create something where the link leads; all
    // three are refused before any question.
    EXPECT_EQ(PageCall(factory_.get(), "GetFileStream", {Str(path), U4(2)}).hr, kBadArgument);
    EXPECT_EQ(PageCall(factory_.get(), "WriteFile", {Str(path), Str("eA=="), Variant::Bool(true)}).hr, kBadArgument);
    EXPECT_EQ(PageCall(factory_.get(), "CreateFolder", {Str(path + "/sub")}).hr, kBadArgument);
  }
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/made.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/made"));
  // outside_ stays empty, so nothing was created through the links.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_), std::filesystem::directory_iterator()), 0);
  EXPECT_EQ(Consents(), 0u);
}

TEST_F(StreamFactoryTest, GrantsBelongToTheObjectThatWasGiven) {
  GrantFolder(factory_.get(), granted_);
  Spit(granted_ + "/f", "f");
  // A second factory over the same prompter has no grant of its own, so the same path asks there
  // and the refusal holds, while the granting factory reads it unasked.
  ComPtr<IDispatch> other = NewFactory();
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(other.get(), "ReadFile", {Str(granted_ + "/f")}).hr, kCancelled);
  EXPECT_EQ(PageCall(factory_.get(), "ReadFile", {Str(granted_ + "/f")}).hr, S_OK);
  EXPECT_EQ(Consents(), 1u);
}

TEST_F(StreamFactoryTest, StreamsWrittenAndReadBack) {
  GrantFolder(factory_.get(), granted_);
  const std::string file = granted_ + "/stream.txt";
  Spit(file, "to be emptied");
  auto out = PageCall(factory_.get(), "GetFileStream", {Str(file), U4(2)});
  ASSERT_EQ(out.hr, S_OK);
  // The stream comes back as VT_UNKNOWN, and that pointer is handed back to WriteStream and
  // CloseStream.
  ASSERT_EQ(out.value->vt, VT_UNKNOWN);
  IUnknown* stream = out.value->punkVal;
  // Opening with flag 2 already emptied the file, before any write.
  EXPECT_EQ(Slurp(file), "");  // flag 2 empties an existing file
  EXPECT_EQ(PageCall(factory_.get(), "WriteStream", {Variant::Unknown(stream), Str("abc")}).hr, S_OK);
  EXPECT_EQ(PageCall(factory_.get(), "WriteStream", {Variant::Unknown(stream), Str("AAE="), Variant::Bool(true)}).hr,
            S_OK);
  EXPECT_EQ(PageCall(factory_.get(), "CloseStream", {Variant::Unknown(stream)}).hr, S_OK);
  // Text abc, then Base64 AAE= decoded to bytes 00 01, so the file holds five bytes in write
  // order.
  EXPECT_EQ(Slurp(file), std::string("abc\x00\x01", 5));
  // A closed stream writes nothing more.
  EXPECT_NE(PageCall(factory_.get(), "WriteStream", {Variant::Unknown(stream), Str("zzz")}).hr, S_OK);

  auto in = PageCall(factory_.get(), "GetFileStream", {Str(file), U4(1)});
  ASSERT_EQ(in.hr, S_OK);
  auto content = PageCall(factory_.get(), "ReadStream", {Variant::Unknown(in.value->punkVal)});
  EXPECT_EQ(content.hr, S_OK);
  // ReadStream returns the content as Base64: abc followed by 00 01.
  EXPECT_EQ(Text(content), "YWJjAAE=");

  struct Case {
    std::string path;
    ULONG flags;
    HRESULT hr;
  };
  // Only flags 1 and 2 are accepted: 0, 3 and an empty path are refused as arguments, while a
  // missing file opened for reading cannot be opened.
  const Case cases[] = {
      {granted_ + "/missing", 1, kCannotOpen},
      {file, 0, kBadArgument},
      {file, 3, kBadArgument},
      {"", 1, kBadArgument},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(PageCall(factory_.get(), "GetFileStream", {Str(k.path), U4(k.flags)}).hr, k.hr) << k.path << k.flags;
  }
  // HTTP streams are not offered at all.
  EXPECT_EQ(PageCall(factory_.get(), "GetHttpStream", {Str("http://127.0.0.1/"), U4(1)}).hr, kNotSupported);
  EXPECT_EQ(PageCall(factory_.get(), "ReadStream", {Variant::Unknown(nullptr)}).hr, kBadArgument);
  // An empty string is refused as an argument, here on the read stream from above.
  EXPECT_EQ(PageCall(factory_.get(), "WriteStream", {Variant::Unknown(in.value->punkVal), Str("")}).hr, kBadArgument);
}

TEST_F(StreamFactoryTest, ReadLimitAndEmptyFile) {
  GrantFolder(factory_.get(), granted_);
  const std::string big = granted_ + "/big";
  {
    std::ofstream touch(big);
  }
  // truncate grows the file to one byte over kMaxReadStreamBytes without writing data, and
  // ReadFile refuses it by its size.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxReadStreamBytes) + 1), 0);  // sparse
  EXPECT_EQ(PageCall(factory_.get(), "ReadFile", {Str(big)}).hr, kTooLarge);
  const std::string empty = granted_ + "/empty";
  Spit(empty, "");
  // An empty file reads as an empty Base64 string, not as an error.
  auto r = PageCall(factory_.get(), "ReadFile", {Str(empty)});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(Text(r), "");
}

TEST_F(StreamFactoryTest, FilesAndFoldersDestroyedAndMade) {
  GrantFolder(factory_.get(), granted_);
  // Made below a granted folder without a question, every level of it.
  EXPECT_EQ(PageCall(factory_.get(), "CreateFolder", {Str(granted_ + "/a/b/c")}).hr, S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(granted_ + "/a/b/c"));
  // A drive root is refused as an argument, and no question is asked.
  EXPECT_EQ(PageCall(factory_.get(), "CreateFolder", {Str("C:\\")}).hr, kBadArgument);
  EXPECT_EQ(Consents(), 0u);

  // Deleting a file asks, even below a granted folder.
  Spit(granted_ + "/a/file", "x");
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFile", {Str(granted_ + "/a/file")}).hr, kCancelled);
  EXPECT_TRUE(std::filesystem::exists(granted_ + "/a/file"));
  prompter_.Add(Consent(true));
  // The missing file is still asked about: the queued yes is used, and the result is kNoFile.
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFile", {Str(granted_ + "/a/missing")}).hr, kNoFile);

  // A whole tree goes only when the user says so, every time.
  prompter_.Add(Consent(false));
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFolder", {Str(granted_ + "/a")}).hr, kCancelled);
  EXPECT_TRUE(std::filesystem::exists(granted_ + "/a/file"));
  prompter_.Add(Consent(true));
  EXPECT_EQ(PageCall(factory_.get(), "DestroyFolder", {Str(granted_ + "/a")}).hr, S_OK);
  EXPECT_FALSE(std::filesystem::exists(granted_ + "/a"));
  // Four questions: the refused file, the missing file, and the two folder questions.
  EXPECT_EQ(Consents(), 4u);

  // OpenFolder starts nothing for a path that is not a folder.
  Spit(granted_ + "/prog", "#!/bin/sh\n");
  // A file, even a script, is not a folder, and a path that does not exist is refused the same
  // way.
  EXPECT_EQ(PageCall(factory_.get(), "OpenFolder", {Str(granted_ + "/prog")}).hr, kBadArgument);
  EXPECT_EQ(PageCall(factory_.get(), "OpenFolder", {Str(granted_ + "/nothing")}).hr, kBadArgument);
}

TEST_F(StreamFactoryTest, WithoutAPrompterUngrantedPathsAreRefused) {
  ComPtr<IDispatch> page;
  for (const ScriptClass& c : ScriptClasses()) {
    // BehaviourOf gives the class its default behaviour, with no prompter here, so every question
    // counts as refused.
    if (c.name == "VELKStreamFactory") page = CreateScriptObject(c, count_, BehaviourOf(c));
  }
  Spit(outside_ + "/f", "f");
  // Reading and deleting outside any grant both get kCancelled, as if the user had said no.
  EXPECT_EQ(PageCall(page.get(), "ReadFile", {Str(outside_ + "/f")}).hr, kCancelled);
  EXPECT_EQ(PageCall(page.get(), "DestroyFile", {Str(outside_ + "/f")}).hr, kCancelled);
  EXPECT_TRUE(std::filesystem::exists(outside_ + "/f"));
  auto dialog = PageCall(page.get(), "OpenFileDialog", {Str("Open"), Str("")});
  EXPECT_EQ(dialog.hr, S_OK);
  // The file dialog succeeds, but returns no string.
  EXPECT_EQ(dialog.value->vt == VT_BSTR ? dialog.value->bstrVal : nullptr, nullptr);
}

}  // namespace
