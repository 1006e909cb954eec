/*
 * Checks CFileStream on files under the temporary directory tree of TempRootTest. The tests cover
 * data written, committed and read back through 64-bit seeks, flock sharing between streams on one
 * path, access direction, and failed writes on /dev/full and under a file size limit. They also
 * cover path mapping and refusals, symbolic links met by writers, argument checks, unimplemented
 * methods and reference counting. Each test builds its streams through Create and OpenFile and
 * checks the key manager codes and HRESULTs they return. Many then compare the bytes on disk
 * through ReadFile.
 */
#include "foundation/streams/file_stream.h"
#include "foundation/support/tests/temp_root.h"
#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

using testkit::Bytes;
using testkit::ReadFile;
using velk::ComPtr;

constexpr HRESULT kMissingFile = static_cast<HRESULT>(0x8100000Bu);
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x81000004u);

// Widens each char to one UTF-16 unit, which is a correct conversion only for ASCII, so the paths
// passed through it must be ASCII.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // The i / 251 term shifts the values so the bytes do not simply repeat every 256, so a block
  // read from a wrong offset would not match: i = 1 gives 7, i = 251 gives (1757 + 1) & 0xFF =
  // 222.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Wraps a signed 64-bit offset for Seek, so moves beyond 32 bits reach the stream whole.
LARGE_INTEGER Move(int64_t move) {
  LARGE_INTEGER li{};
  li.QuadPart = move;
  return li;
}

class FileStreamTest : public TempRootTest {
 protected:
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // When OpenFile refuses, this fails the test but still returns the stream, so later checks run
  // against a stream without a file.
  ComPtr<CFileStream> Open(const std::string& name, DWORD access, bool create) {
    ComPtr<CFileStream> stream = CFileStream::Create();
    EXPECT_EQ(stream->OpenFile(Wide(Path(name)), access, create), 0u);
    return stream;
  }
};

TEST_F(FileStreamTest, WritesSeeksAndReadsBack) {
  const Bytes one = {0x5A};
  // One byte more than 3 MiB; with the leading byte the file holds 3 MiB + 2 bytes, the size the
  // seek cases work from.
  const Bytes big = Pattern(3 * 1024 * 1024 + 1);
  {
    ComPtr<CFileStream> out = Open("data.bin", GENERIC_WRITE, true);
    ULONG written = 99;
    // A count of 0 is refused before anything is written, so the file starts with the single byte
    // of the next call.
    EXPECT_EQ(out->Write(one.data(), 0, &written), kBadArgument);
    EXPECT_EQ(out->Write(one.data(), 1, &written), S_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(out->Write(big.data(), static_cast<ULONG>(big.size()), &written), S_OK);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(out->Commit(0), S_OK);
  }
  Bytes expected = one;
  expected.insert(expected.end(), big.begin(), big.end());
  // The closed scope released the writer, so the file holds the two writes end to end.
  EXPECT_EQ(ReadFile(Path("data.bin")), expected);

  ComPtr<CFileStream> in = Open("data.bin", GENERIC_READ, false);
  ULARGE_INTEGER position{};
  struct Case {
    int64_t move;
    DWORD origin;
    uint64_t position;
  };
  const uint64_t size = expected.size();
  // Each case starts where the previous one left the position: SET 1 and then CUR +1000 gives
  // 1001, and CUR -1001 returns to 0. The last two cases put the position past the end of the
  // file, which Seek allows.
  const Case cases[] = {
      {0, STREAM_SEEK_END, size},
      {-1, STREAM_SEEK_END, size - 1},
      {1, STREAM_SEEK_SET, 1},
      {1000, STREAM_SEEK_CUR, 1001},
      {-1001, STREAM_SEEK_CUR, 0},
      // Beyond 4 GiB: the move and the position are 64-bit.
      {INT64_C(0x100000005), STREAM_SEEK_SET, UINT64_C(0x100000005)},
      {INT64_C(0x100000000), STREAM_SEEK_END, size + UINT64_C(0x100000000)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(in->Seek(Move(c.move), c.origin, &position), S_OK) << c.move;
    EXPECT_EQ(position.QuadPart, c.position) << c.move;
  }
  // A read past the end succeeds with nothing.
  uint8_t byte = 0;
  // Starts at 77 so the check of 0 shows that Read wrote the count.
  ULONG read = 77;
  EXPECT_EQ(in->Read(&byte, 1, &read), S_OK);
  EXPECT_EQ(read, 0u);

  ASSERT_EQ(in->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  // Ten bytes more than the file asks for a short read: the call still succeeds and the count
  // tells how much came.
  Bytes back(expected.size() + 10);
  EXPECT_EQ(in->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
  ASSERT_EQ(read, expected.size());
  back.resize(read);
  EXPECT_EQ(back, expected);
  // Before the start is the system's refusal, the position kept.
  EXPECT_EQ(in->Seek(Move(-1), STREAM_SEEK_SET, &position), HRESULT_FROM_WIN32(87));
  // A move of 0 from the current position reports the position without changing it.
  EXPECT_EQ(in->Seek(Move(0), STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, size);
}

TEST_F(FileStreamTest, SharingAsOnWindows) {
  ComPtr<CFileStream> created = Open("shared.bin", GENERIC_WRITE, true);
  ComPtr<CFileStream> other = CFileStream::Create();
  // A created file is shared with nobody.
  EXPECT_EQ(other->OpenFile(Wide(Path("shared.bin")), GENERIC_READ, false), 0x8100001Fu);
  // Even a creation is refused, so it cannot empty the file under the writer.
  EXPECT_EQ(other->OpenFile(Wide(Path("shared.bin")), GENERIC_WRITE, true), 0x8100001Fu);
  const uint8_t byte = 1;
  ULONG written = 0;
  EXPECT_EQ(created->Write(&byte, 1, &written), S_OK);
  // Releasing the last reference closes the file.
  created.reset();

  // An opened file is shared with readers only; a refused creation leaves
  // its bytes alone.
  ComPtr<CFileStream> reader = Open("shared.bin", GENERIC_READ, false);
  ComPtr<CFileStream> secondReader = Open("shared.bin", GENERIC_READ, false);
  EXPECT_EQ(other->OpenFile(Wide(Path("shared.bin")), GENERIC_WRITE, true), 0x8100001Fu);
  EXPECT_EQ(other->OpenFile(Wide(Path("shared.bin")), GENERIC_WRITE, false), 0x8100001Fu);
  EXPECT_EQ(ReadFile(Path("shared.bin")), Bytes{1});
  // CloseFile and the release of the last reference each give up a reader's lock; only when both
  // readers are gone may a writer create the file.
  EXPECT_EQ(reader->CloseFile(), 0u);
  secondReader.reset();
  EXPECT_EQ(other->OpenFile(Wide(Path("shared.bin")), GENERIC_WRITE, true), 0u);
}

TEST_F(FileStreamTest, WrongDirectionIsAccessDenied) {
  ComPtr<CFileStream> out = Open("dir.bin", GENERIC_WRITE, true);
  uint8_t byte = 0;
  ULONG count = 5;
  // Read on a write-only stream gives E_ACCESSDENIED and sets the count to 0 from its old value 5.
  EXPECT_EQ(out->Read(&byte, 1, &count), E_ACCESSDENIED);
  EXPECT_EQ(count, 0u);
  out.reset();
  // The writer is released first, since its exclusive lock would refuse this reader.
  ComPtr<CFileStream> in = Open("dir.bin", GENERIC_READ, false);
  EXPECT_EQ(in->Write(&byte, 1, &count), E_ACCESSDENIED);
  EXPECT_EQ(count, 0u);
}

TEST_F(FileStreamTest, FullDiskReportsNothingWritten) {
  ComPtr<CFileStream> full = CFileStream::Create();
  // /dev/full exists, so it opens without create, and every write to it fails.
  ASSERT_EQ(full->OpenFile(u"/dev/full", GENERIC_WRITE, false), 0u);
  const Bytes data = Pattern(4096);
  ULONG written = 99;
  // The system's failure comes back as an HRESULT, and written drops from 99 to 0.
  EXPECT_EQ(full->Write(data.data(), static_cast<ULONG>(data.size()), &written), HRESULT_FROM_WIN32(112));
  EXPECT_EQ(written, 0u);
}

// A file size limit lets the first bytes through, then refuses the rest.
// Runs in a child, since the limit belongs to the whole process.
TEST_F(FileStreamTest, FileSizeLimitStopsAWriteHalfWay) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without ignoring SIGXFSZ, the signal would end the child at the limit instead of letting the
    // write fail.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 1 MiB, against a 3 MiB write.
    const rlimit limit{1024 * 1024, 1024 * 1024};
    // Exit code 77 marks a system where the limit cannot be set, so the parent reports that case
    // apart from a failed step.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(77);
    ComPtr<CFileStream> out = CFileStream::Create();
    // Exit codes 2 to 4 tell which step of the child failed; _exit skips the exit handlers and
    // destructors the child inherited from the test process.
    if (out->OpenFile(Wide(Path("limited.bin")), GENERIC_WRITE, true) != 0) _exit(2);
    const Bytes data = Pattern(3 * 1024 * 1024);
    ULONG written = 99;
    if (out->Write(data.data(), static_cast<ULONG>(data.size()), &written) != HRESULT_FROM_WIN32(223)) _exit(3);
    if (written != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 77) << "no file size limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
  // The first 1 MiB reached the file although Write reported 0 bytes written.
  EXPECT_EQ(std::filesystem::file_size(Path("limited.bin")), 1024u * 1024u);
}

TEST_F(FileStreamTest, OpenFailures) {
  ComPtr<CFileStream> stream = CFileStream::Create();
  // An empty path is a bad argument; the refusals that follow come from the system, all as
  // 0x8100001F.
  EXPECT_EQ(stream->OpenFile(u"", GENERIC_READ, false), 0x81000004u);
  EXPECT_EQ(stream->OpenFile(Wide(Path("missing.bin")), GENERIC_READ, false), 0x8100001Fu);
  // The temporary root is a directory, and opening it as a file is refused.
  EXPECT_EQ(stream->OpenFile(Wide(root_), GENERIC_READ, false), 0x8100001Fu);
  // A path that is neither a drive path nor starts with '/' is refused even with create, and no
  // file appears in the working directory.
  EXPECT_EQ(stream->OpenFile(u"relative.bin", GENERIC_READ, true), 0x8100001Fu);
  EXPECT_FALSE(std::filesystem::exists("relative.bin"));
  // A failed open leaves no file behind in the stream.
  uint8_t byte = 0;
  ULONG count = 0;
  EXPECT_EQ(stream->Read(&byte, 1, &count), kMissingFile);
  // A drive path maps into the system root.
  std::filesystem::create_directory(root_ + "/c");
  // C:\stream.bin lands at root_ + "/c/stream.bin": the drive letter becomes a lowercase
  // directory, which the test makes first.
  EXPECT_EQ(stream->OpenFile(u"C:\\stream.bin", GENERIC_READ | GENERIC_WRITE, true), 0u);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/c/stream.bin"));
}

// A stream that can write never goes through a link at its path, dangling
// or not: nothing is made or emptied where the link leads. A reader may.
TEST_F(FileStreamTest, WritersRefuseALinkAtThePath) {
  std::filesystem::create_directory(root_ + "/elsewhere");
  const std::string target = root_ + "/elsewhere/kept.bin";
  const Bytes kept = {1, 2, 3};
  {
    // Written through a direct path, so the target holds known bytes for the check after the
    // refusals.
    ComPtr<CFileStream> out = Open("elsewhere/kept.bin", GENERIC_WRITE, true);
    ULONG written = 0;
    ASSERT_EQ(out->Write(kept.data(), 3, &written), S_OK);
  }
  std::filesystem::create_symlink(target, Path("to-kept"));
  // Points at a file that does not exist yet, so a create through it would make made.bin.
  std::filesystem::create_symlink(root_ + "/elsewhere/made.bin", Path("dangling"));
  struct Case {
    const char* name;
    DWORD access;
    bool create;
  };
  // Every case asks for write access, with or without create, and each must be refused.
  for (const Case c : {Case{"dangling", GENERIC_WRITE, true}, Case{"to-kept", GENERIC_WRITE, true},
                       Case{"to-kept", GENERIC_WRITE, false}, Case{"to-kept", GENERIC_READ | GENERIC_WRITE, false}}) {
    ComPtr<CFileStream> stream = CFileStream::Create();
    EXPECT_EQ(stream->OpenFile(Wide(Path(c.name)), c.access, c.create), 0x8100001Fu) << c.name;
  }
  // Nothing was made at the dangling link's target, and the existing target kept its three bytes.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/made.bin"));
  EXPECT_EQ(ReadFile(target), kept);
  ComPtr<CFileStream> reader = CFileStream::Create();
  // A read-only stream follows the same link.
  EXPECT_EQ(reader->OpenFile(Wide(Path("to-kept")), GENERIC_READ, false), 0u);
}

TEST_F(FileStreamTest, ArgumentAndStateChecks) {
  ComPtr<CFileStream> stream = Open("args.bin", GENERIC_READ | GENERIC_WRITE, true);
  uint8_t byte = 0;
  ULONG count = 0;
  // A null buffer, a null count pointer and a count of 0 are each a bad argument for Read, as null
  // pointers are for Write.
  EXPECT_EQ(stream->Read(nullptr, 1, &count), kBadArgument);
  EXPECT_EQ(stream->Read(&byte, 1, nullptr), kBadArgument);
  EXPECT_EQ(stream->Read(&byte, 0, &count), kBadArgument);
  EXPECT_EQ(stream->Write(nullptr, 1, &count), kBadArgument);
  EXPECT_EQ(stream->Write(&byte, 1, nullptr), kBadArgument);
  // Origin 3 lies past STREAM_SEEK_END, the last defined origin.
  EXPECT_EQ(stream->Seek(Move(0), 3, nullptr), kBadArgument);

  ULARGE_INTEGER big{};
  // These methods give E_NOTIMPL even with a file open.
  EXPECT_EQ(stream->SetSize(big), E_NOTIMPL);
  EXPECT_EQ(stream->CopyTo(nullptr, big, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(stream->Revert(), E_NOTIMPL);
  EXPECT_EQ(stream->LockRegion(big, big, 0), E_NOTIMPL);
  EXPECT_EQ(stream->UnlockRegion(big, big, 0), E_NOTIMPL);
  STATSTG st{};
  EXPECT_EQ(stream->Stat(&st, 0), E_NOTIMPL);
  IStream* clone = nullptr;
  EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);

  // After CloseFile every call fails with the missing-file code.
  EXPECT_EQ(stream->CloseFile(), 0u);
  // A second CloseFile, on a stream without a file, still returns 0.
  EXPECT_EQ(stream->CloseFile(), 0u);
  EXPECT_EQ(stream->Read(&byte, 1, &count), kMissingFile);
  EXPECT_EQ(stream->Write(&byte, 1, &count), kMissingFile);
  EXPECT_EQ(stream->Seek(Move(0), STREAM_SEEK_SET, nullptr), kMissingFile);
  EXPECT_EQ(stream->Commit(0), kMissingFile);
}

TEST_F(FileStreamTest, InterfacesAndReferences) {
  ComPtr<CFileStream> stream = CFileStream::Create();
  // {00020400-0000-0000-C000-000000000046}
  constexpr IID kIDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  // out starts out pointing at itself, so the check below shows that a refused QueryInterface
  // writes null.
  void* out = &out;
  EXPECT_EQ(stream->QueryInterface(kIDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Each of the three IDs gives the same IStream pointer and adds a reference, which the Release
  // back to 1 confirms.
  for (const IID& iid : {IID_IUnknown, IID_ISequentialStream, IID_IStream}) {
    ASSERT_EQ(stream->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IStream*>(stream.get()));
    EXPECT_EQ(stream->Release(), 1u);
  }
  // Create's reference is the only one, so AddRef makes it 2.
  EXPECT_EQ(stream->AddRef(), 2u);
  EXPECT_EQ(stream->Release(), 1u);
}

}  // namespace
}  // namespace tessmoor
