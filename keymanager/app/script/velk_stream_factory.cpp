// VELKStreamFactory: file streams, whole files and folders for a page.
#include "app/script/velk_stream_factory.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/script/path_grants.h"
#include "app/script/script_data.h"
#include "foundation/streams/file_stream.h"
#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"
#include "foundation/support/unique_fd.h"
#include "velk/automation/bstr.h"
#include "velk/errors.h"

namespace tessmoor::script {

namespace {

// Tag passed to every trace call in this file.
constexpr char kTag[] = "CVELKStreamFactory";

// Member ids start at 1 and follow the order of declaration, so inserting a name renumbers every
// name after it.
enum : DISPID {
  kGetFileStream = 1,
  kGetHttpStream,
  kOpenFileDialog,
  kOpenPathDialog,
  kReadStream,
  kWriteStream,
  kCloseStream,
  kReadFile,
  kWriteFile,
  kDestroyFile,
  kCreateFolder,
  kOpenFolder,
  kDestroyFolder,
};

HRESULT Hr(KeyManagerResult r) { return static_cast<HRESULT>(r); }

// An errno value is mapped to a Win32 error and then to a KeyManagerResult, so POSIX failures
// reach the script in the same code space as other results.
KeyManagerResult FromErrno(int errnum) { return ConvertWin32Error(velk_win32_error_from_errno(errnum)); }

class CVELKStreamFactory {
 public:
  explicit CVELKStreamFactory(app::Prompter* prompter) : prompter_(prompter) {}

  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& f) {
    switch (member.dispid) {
      case kGetFileStream:
        return Hr(GetFileStream(View(f.String(0)), f.UInt32(1), f.Slot<IUnknown*>(2)));
      case kGetHttpStream:
        KM_TRACE_ERROR(kTag, "This function isn't supported!");
        return Hr(KMR_NOT_SUPPORTED);
      case kOpenFileDialog:
        return Hr(OpenFileDialog(View(f.String(0)), View(f.String(1)), f.Slot<BSTR>(2)));
      case kOpenPathDialog:
        // The output slot is read at index 2, and the argument at index 1 is not read.
        return Hr(OpenPathDialog(View(f.String(0)), f.Slot<BSTR>(2)));
      case kReadStream:
        return Hr(ReadStream(f.Unknown(0), f.Slot<BSTR>(1)));
      case kWriteStream:
        return Hr(WriteStream(f.Unknown(0), View(f.String(1)), f.Bool(2)));
      case kCloseStream:
        return Hr(CloseStream(f.Unknown(0)));
      case kReadFile:
        return Hr(ReadFile(View(f.String(0)), f.Slot<BSTR>(1)));
      case kWriteFile:
        return Hr(WriteFile(View(f.String(0)), View(f.String(1)), f.Bool(2)));
      case kDestroyFile:
        return Hr(DestroyFile(View(f.String(0))));
      case kCreateFolder:
        return Hr(CreateFolder(View(f.String(0))));
      case kOpenFolder:
        return Hr(OpenFolder(View(f.String(0))));
      case kDestroyFolder:
        return Hr(DestroyFolder(View(f.String(0))));
      default:
        return Hr(KMR_NOT_SUPPORTED);
    }
  }

 private:
  // Every path-taking member except the dialogs passes through here. The path is checked against
  // grants_, and the user may be prompted. On success, the canonical path is what the caller then
  // uses, never the raw path. By default the user is asked unless the path was granted.
  KeyManagerResult Agreed(std::u16string_view path, std::u16string_view operation, std::string& canonical,
                          AskRule rule = AskRule::UnlessGranted) {
    return AgreedPath(grants_, prompter_, path, operation, canonical, rule);
  }

  KeyManagerResult OpenStream(const std::string& canonical, ULONG flags, velk::ComPtr<CFileStream>& out) {
    velk::ComPtr<CFileStream> stream = CFileStream::Create();
    // Flags 1 opens the file for reading and any other value opens it for writing. Flags 2 also
    // passes true as the third argument. GetFileStream allows only 1 or 2, and ReadFile passes 1.
    const KeyManagerResult r = stream->OpenFile(velk::Utf8ToUtf16(canonical),
                                                flags == 1 ? GENERIC_READ : GENERIC_WRITE, flags == 2);
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "OpenFile() failed! hr=0x%x", r);
      return r;
    }
    out = std::move(stream);
    return KMR_SUCCESS;
  }

  KeyManagerResult GetFileStream(std::u16string_view path, ULONG flags, IUnknown** out) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFilePath is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (flags != 1 && flags != 2) {
      KM_TRACE_ERROR(kTag, "ulFlags is wrong! ulFlags=0x%x", flags);
      return KMR_BAD_ARGUMENT;
    }
    std::string canonical;
    // Writing uses UnlessInFolder, so a file inside a granted folder can be written without
    // asking.
    KeyManagerResult r = flags == 1 ? Agreed(path, u"read the file", canonical)
                                    : Agreed(path, u"write the file", canonical, AskRule::UnlessInFolder);
    if (r != KMR_SUCCESS) return r;
    velk::ComPtr<CFileStream> stream;
    r = OpenStream(canonical, flags, stream);
    if (r != KMR_SUCCESS) return r;
    *out = static_cast<IStream*>(stream.release());
    return KMR_SUCCESS;
  }

  // Measures the stream by seeking to its end, refuses sizes over kMaxReadStreamBytes, rewinds,
  // and reads everything in one Read. A short read is a failure. On success the stream is left at
  // the end of its data.
  static KeyManagerResult ReadAll(IStream* stream, std::vector<uint8_t>& bytes) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_END, &end);
    if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
    // The limit is checked on the 64-bit position before it is narrowed to ULONG.
    if (end.QuadPart > kMaxReadStreamBytes) {
      KM_TRACE_ERROR(kTag, "In stream data length is wrong! newPosition.LowPart = 0x%x",
                     static_cast<uint32_t>(end.QuadPart));
      return KMR_TOO_LARGE;
    }
    const ULONG size = static_cast<ULONG>(end.QuadPart);
    KM_TRACE(kTag, "In stream data length: 0x%x", size);
    bytes.assign(size, 0);
    if (size == 0) return KMR_SUCCESS;  // nothing to read; the stream stays at its end
    hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
    ULONG got = 0;
    hr = stream->Read(bytes.data(), size, &got);
    if (FAILED(hr)) {
      KM_TRACE_ERROR(kTag, "pInStream->Read() failed! ulRes = 0x%x", static_cast<uint32_t>(hr));
      return static_cast<KeyManagerResult>(hr);
    }
    if (got != size) {
      KM_TRACE_ERROR(kTag, "Readed length is wrong! ulReadedLen = 0x%x", got);
      return KMR_FAILED;
    }
    return KMR_SUCCESS;
  }

  // Returns the whole stream as Base64. An empty stream skips the encoding and hands an empty
  // string to the BSTR. A null BSTR is reported as a failure.
  static KeyManagerResult ReadStream(IUnknown* unknown, BSTR* out) {
    if (unknown == nullptr) {
      KM_TRACE_ERROR(kTag, "pStream is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    velk::ComPtr<IStream> stream;
    // Any object that does not expose IStream is treated as a bad argument.
    if (FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put())))) {
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> bytes;
    KeyManagerResult r = ReadAll(stream.get(), bytes);
    if (r != KMR_SUCCESS) return r;
    std::u16string text;
    if (!bytes.empty()) {
      r = CStringConvert::BinaryToBase64String(bytes, text);
      if (r != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "BinaryToBase64String() failed! ulRes = 0x%x", r);
        return r;
      }
    }
    *out = velk::Bstr::FromUtf16(text).release();
    return *out == nullptr ? KMR_FAILED : KMR_SUCCESS;
  }

  // The bytes a page's content stands for: decoded Base64, or the text in
  // the ANSI code page without a terminator.
  static KeyManagerResult ContentBytes(std::u16string_view content, bool inBinary, std::vector<uint8_t>& bytes) {
    // When inBinary is true the content is Base64 and is decoded. Otherwise it is plain text
    // converted to ANSI. The trace names Base64 in both cases.
    const KeyManagerResult r = inBinary ? CStringConvert::Base64StringToBinary(content, bytes)
                                        : CStringConvert::StringToBinaryInANSI(content, bytes);
    if (r != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "Base64StringToBinary() failed! ulRes = 0x%x", r);
    return r;
  }

  static KeyManagerResult WriteStream(IUnknown* unknown, std::u16string_view content, bool inBinary) {
    if (unknown == nullptr) {
      KM_TRACE_ERROR(kTag, "pStream is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    // Empty content is refused, so a zero-byte write cannot be requested through this member.
    if (content.empty()) {
      KM_TRACE_ERROR(kTag, "bstrContent is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    velk::ComPtr<IStream> stream;
    if (FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put())))) {
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> bytes;
    const KeyManagerResult r = ContentBytes(content, inBinary, bytes);
    if (r != KMR_SUCCESS) return r;
    ULONG written = 0;
    // The write is a single Write call. Writing fewer bytes than requested is an error even when
    // the HRESULT succeeds.
    const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (FAILED(hr)) {
      KM_TRACE_ERROR(kTag, "pOutputStream->Write() failed! ulRes = 0x%x", static_cast<uint32_t>(hr));
      return static_cast<KeyManagerResult>(hr);
    }
    if (written != bytes.size()) {
      KM_TRACE_ERROR(kTag, "pOutputStream->Write() wrote 0x%x of 0x%zx bytes", written, bytes.size());
      return KMR_STREAM_WRITE_FAILED;
    }
    return KMR_SUCCESS;
  }

  // A file stream has its file closed; any other stream is left as it is.
  static KeyManagerResult CloseStream(IUnknown* unknown) {
    if (unknown == nullptr) {
      KM_TRACE_ERROR(kTag, "ppStream is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    velk::ComPtr<IStream> stream;
    if (FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put())))) {
      // An object without IStream is not an error here; the call succeeds and nothing is done.
      return KMR_SUCCESS;
    }
    // Only a CFileStream has a file to close, and dynamic_cast picks out exactly that class.
    if (auto* file = dynamic_cast<CFileStream*>(stream.get())) file->CloseFile();
    return KMR_SUCCESS;
  }

  KeyManagerResult ReadFile(std::u16string_view path, BSTR* out) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFilePath is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::string canonical;
    KeyManagerResult r = Agreed(path, u"read the file", canonical);
    if (r != KMR_SUCCESS) return r;
    velk::ComPtr<CFileStream> stream;
    // The file is opened for reading and then reused by ReadStream. The file is closed on both
    // success and failure.
    r = OpenStream(canonical, 1, stream);
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetFileStream() failed! ulRes = 0x%x", r);
      return r;
    }
    r = ReadStream(static_cast<IStream*>(stream.get()), out);
    if (r != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "ReadStream() failed! ulRes = 0x%x", r);
    stream->CloseFile();
    return r;
  }

  /* The content is decoded first and written to a new file beside the
   * target, which then replaces it whole: content that is not Base64, or a
   * write that fails, leaves the old file as it was. */
  KeyManagerResult WriteFile(std::u16string_view path, std::u16string_view content, bool inBinary) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFilePath is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (content.empty()) {
      KM_TRACE_ERROR(kTag, "bstrContent is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::vector<uint8_t> bytes;
    // The content is decoded before the user is asked, so bad content fails without a prompt.
    KeyManagerResult r = ContentBytes(content, inBinary, bytes);
    if (r != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "WriteStream() failed! ulRes = 0x%x", r);
      return r;
    }
    std::string canonical;
    r = Agreed(path, u"write the file", canonical, AskRule::UnlessInFolder);
    if (r != KMR_SUCCESS) return r;
    struct stat st {};
    // A folder at the target path is refused rather than replaced.
    if (stat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return KMR_FILE_CREATE_FAILED;
    // mkstemp replaces the six X characters with a unique suffix and creates the file exclusively.
    // Keeping the temporary file in the target's folder lets rename replace the target on the same
    // filesystem.
    std::string temp = canonical + ".XXXXXX";
    UniqueFd fd(mkstemp(temp.data()));
    if (!fd) {
      KM_TRACE_ERROR(kTag, "GetFileStream() failed! ulRes = 0x%x", KMR_FILE_CREATE_FAILED);
      return KMR_FILE_CREATE_FAILED;
    }
    // The umask can only be read by setting it, so it is set to 0 and restored at once. The file
    // then gets 0666 minus the umask, the mode an ordinary create would give, instead of mkstemp's
    // 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd.get(), 0666 & ~mask);
    // fsync runs before rename, so the new bytes are on disk before they take the target's name.
    if (!WriteAll(fd.get(), bytes) || fsync(fd.get()) != 0) {
      KM_TRACE_ERROR(kTag, "WriteStream() failed! ulRes = 0x%x", KMR_STREAM_WRITE_FAILED);
      unlink(temp.c_str());
      return KMR_STREAM_WRITE_FAILED;
    }
    fd.reset();
    // rename swaps the new file in for the target in one step. On failure the temporary file is
    // removed and errno is mapped to a result.
    if (rename(temp.c_str(), canonical.c_str()) != 0) {
      const int errnum = errno;
      unlink(temp.c_str());
      return FromErrno(errnum);
    }
    return KMR_SUCCESS;
  }

  // Asks every time: a file picked to be opened was not given up for deletion.
  KeyManagerResult DestroyFile(std::u16string_view path) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFilePath is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::string canonical;
    const KeyManagerResult r = Agreed(path, u"delete the file", canonical, AskRule::Always);
    if (r != KMR_SUCCESS) return r;
    if (unlink(canonical.c_str()) != 0) {
      const int errnum = errno;
      // A file that does not exist gets its own result code; every other errno goes through
      // FromErrno.
      const KeyManagerResult mapped = errnum == ENOENT ? KMR_SKF_FILE_NOT_EXIST : FromErrno(errnum);
      KM_TRACE_ERROR(kTag, "DeleteFile() failed! ulRes = 0x%x", mapped);
      return mapped;
    }
    return KMR_SUCCESS;
  }

  KeyManagerResult CreateFolder(std::u16string_view path) {
    // Paths of three characters or fewer are refused. For example, "abc" fails, while "/tmp", at
    // four characters, passes this check.
    if (path.size() <= 3) {
      KM_TRACE_ERROR(kTag, "psDir is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::string canonical;
    const KeyManagerResult r = Agreed(path, u"create the folder", canonical);
    if (r != KMR_SUCCESS) return r;
    if (!MakeSureFolderExists(canonical, 0755)) {
      // errno is read straight after the failed call, before any trace can overwrite it.
      const KeyManagerResult mapped = FromErrno(errno);
      KM_TRACE_ERROR(kTag, "MakeSureDirectoryPathExists() failed! ulRes = 0x%x", mapped);
      return mapped;
    }
    return KMR_SUCCESS;
  }

  // Shows the folder in the desktop's file manager; its answer is not waited for.
  KeyManagerResult OpenFolder(std::u16string_view path) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFolder is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::optional<std::string> c = CanonicalPath(path);
    struct stat st {};
    // The path must already be an existing folder before the prompt, so the user is never asked
    // about something that cannot be opened.
    if (!c || stat(c->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KMR_BAD_ARGUMENT;
    std::string canonical;
    // The folder that gets opened is the canonical path returned here.
    const KeyManagerResult r = Agreed(path, u"open the folder", canonical);
    if (r != KMR_SUCCESS) return r;
    // The opener runs in a grandchild so that no child is left to reap; the
    // child only forks and execs.
    char* argv[] = {const_cast<char*>("xdg-open"), canonical.data(), nullptr};
    // If fork fails it returns a negative value: nothing is run, and the call still reports
    // success.
    const pid_t child = fork();
    if (child == 0) {
      if (fork() == 0) {
        execvp(argv[0], argv);
        // Exit code 127 is used only when exec fails; nothing reads it.
        _exit(127);
      }
      _exit(0);
    }
    // The wait is only for the child, which exits right after its own fork, so the opener keeps
    // running without a zombie child left to reap.
    if (child > 0) waitpid(child, nullptr, 0);
    return KMR_SUCCESS;
  }

  // Asks every time, granted or not: a whole tree goes for good.
  KeyManagerResult DestroyFolder(std::u16string_view path) {
    if (path.empty()) {
      KM_TRACE_ERROR(kTag, "bstrFolder is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::string canonical;
    KeyManagerResult r = Agreed(path, u"delete the folder and everything in it", canonical, AskRule::Always);
    if (r != KMR_SUCCESS) return r;
    // Deleted for good; links inside are removed, never followed.
    struct stat st {};
    // lstat is used so that a symbolic link at the target does not count as a folder and is
    // refused rather than followed.
    if (lstat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      const KeyManagerResult mapped = ConvertWin32Error(VELK_ERROR_PATH_NOT_FOUND);
      KM_TRACE_ERROR(kTag, "DeleteDirectory() failed! ulRes = 0x%x", mapped);
      return mapped;
    }
    std::error_code ec;
    // remove_all deletes symbolic links inside the tree without following them. An error stops the
    // deletion and is mapped from its errno value.
    std::filesystem::remove_all(canonical, ec);
    if (ec) {
      const KeyManagerResult mapped = FromErrno(ec.value());
      KM_TRACE_ERROR(kTag, "DeleteDirectory() failed! ulRes = 0x%x", mapped);
      return mapped;
    }
    return KMR_SUCCESS;
  }

  // The filter text: pairs of description and pattern, each ended by a NUL.
  static std::vector<app::FileFilter> Filters(std::u16string_view text) {
    // For example, "Text\0*.txt\0All\0*.*\0" splits into four parts and gives two filters. An odd
    // trailing part is dropped, and a pair with an empty description is skipped.
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u'\0', start);
      if (end == std::u16string_view::npos) end = text.size();
      parts.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::vector<app::FileFilter> filters;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      if (!parts[i].empty()) filters.push_back({parts[i], parts[i + 1]});
    }
    if (filters.empty()) filters.push_back({u"All files(*.*)", u"*.*"});
    return filters;
  }

  KeyManagerResult OpenFileDialog(std::u16string_view caption, std::u16string_view filter, BSTR* out) {
    // With no prompter, or when the user cancels the dialog, the call succeeds and *out stays
    // untouched.
    if (prompter_ == nullptr) return KMR_SUCCESS;
    const std::optional<app::FileChoice> choice = prompter_->ChooseOpenFile(caption, Filters(filter));
    if (!choice) return KMR_SUCCESS;
    const std::u16string path = velk::Utf8ToUtf16(choice->path);
    std::optional<std::string> canonical = CanonicalPath(path);
    if (!canonical) return KMR_BAD_ARGUMENT;
    // Picking a file grants it, so later reads of that file ask no question. The caller gets the
    // path as it was chosen, not the canonical one.
    grants_.GrantFile(*canonical);
    *out = velk::Bstr::FromUtf16(path).release();
    return KMR_SUCCESS;
  }

  KeyManagerResult OpenPathDialog(std::u16string_view caption, BSTR* out) {
    if (prompter_ == nullptr) return KMR_SUCCESS;
    const std::optional<std::string> folder = prompter_->ChooseFolder(caption);
    if (!folder) return KMR_SUCCESS;
    const std::u16string path = velk::Utf8ToUtf16(*folder);
    std::optional<std::string> canonical = CanonicalPath(path);
    if (!canonical) return KMR_BAD_ARGUMENT;
    // Picking a folder grants it. AskRule::UnlessInFolder then lets writes inside that folder go
    // ahead without asking.
    grants_.GrantFolder(*canonical);
    *out = velk::Bstr::FromUtf16(path).release();
    return KMR_SUCCESS;
  }

  // May be null. Dialogs then return nothing, and Agreed receives the same pointer.
  app::Prompter* prompter_;
  // Grants made by this factory's dialogs. They last only as long as this factory does.
  PathGrants grants_;
};

}  // namespace

velk::MemberCall StreamFactoryBehaviour(app::Prompter* prompter) {
  // Each call makes a separate factory with its own grants, which the returned callable keeps
  // alive.
  auto factory = std::make_shared<CVELKStreamFactory>(prompter);
  return [factory](const velk::MemberSpec& member, velk::CallFrame& frame) { return factory->Call(member, frame); };
}

}  // namespace tessmoor::script
