#include "file_commands.h"

#include <algorithm>
#include <variant>

#include "command_args.h"
#include "security.h"
#include "storage.h"

namespace tokensim {

namespace {

// FileName (32, NUL-padded), FileSize, ReadRights, WriteRights (4 each,
// little-endian): the host's FILEATTRIBUTE.
constexpr std::size_t kAttributeSize = 44;

// Read and write address the file by AppID (2), then 16-bit little-endian
// offsets and lengths.
struct FileAddress {
  Application* app = nullptr;
  FileState* file = nullptr;
  std::uint16_t offset = 0;
  std::uint16_t count = 0;                 // read: the size asked for
  std::span<const std::uint8_t> payload;   // write: the data
};

std::variant<FileAddress, std::uint16_t> addressOf(CardState& card, const Command& cmd,
                                                    bool write) {
  FileAddress at;
  ByteReader r(cmd.data);
  const auto appId = r.take(kAppIdSize);
  const auto offset = r.u16LE();
  const auto count = write ? std::optional<std::uint16_t>(0) : r.u16LE();
  const auto nameLength = r.u16LE();
  if (!appId || !offset || !count || !nameLength) return sw::wrongLength;
  const auto name = r.take(*nameLength);
  if (!name) return sw::wrongLength;
  if (write) {
    const auto dataLength = r.u16LE();
    if (!dataLength) return sw::wrongLength;
    const auto payload = r.take(*dataLength);
    if (!payload) return sw::wrongLength;
    at.payload = *payload;
  }
  if (!r.atEnd()) return sw::wrongLength;

  at.app = applicationOf(card, *appId);
  if (at.app == nullptr) return sw::applicationNotFound;
  at.file = findByName(at.app->files, textOf(*name));
  if (at.file == nullptr) return sw::fileNotFound;
  at.offset = *offset;
  at.count = *count;
  return at;
}

}  // namespace

// Needs the application's create-file rights. FileSize is the file's size
// for good: it starts as that many zero bytes and never grows or shrinks.
Answer answerCreateFile(CardState& card, const Command& cmd) {
  if (cmd.data.size() != kAttributeSize) return Answer::status(sw::wrongLength);
  Application* app = applicationOfP1P2(card, cmd);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  if (!granted(card.session, app->id, app->createFileRights)) {
    return Answer::status(sw::securityStatus);
  }
  ByteReader r(cmd.data);
  FileState file;
  file.name = nameUpToNul(*r.take(kFileNameMax));
  file.createdSize = *r.u32LE();
  file.readRights = *r.u32LE();
  file.writeRights = *r.u32LE();
  if (!validName(file.name, kFileNameMax) || file.createdSize > kFileSizeMax) {
    return Answer::status(sw::incorrectP1P2);
  }
  if (findByName(app->files, file.name) != nullptr) return Answer::status(sw::fileExists);
  if (!nameListHasRoomFor(app->files, file.name) ||
      freeSpace(card.persistent) < fileSpace(file)) {
    return Answer::status(sw::noRoom);
  }
  file.content.assign(file.createdSize, 0);
  app->files.push_back(std::move(file));
  return {};
}

// Needs the file's write rights.
Answer answerDeleteFile(CardState& card, const Command& cmd) {
  Application* app = applicationOfP1P2(card, cmd);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  const FileState* file = findByName(app->files, textOf(cmd.data));
  if (file == nullptr) return Answer::status(sw::fileNotFound);
  if (!granted(card.session, app->id, file->writeRights)) return Answer::status(sw::securityStatus);
  eraseByName(app->files, textOf(cmd.data));
  return {};
}

Answer answerEnumFile(CardState& card, const Command& cmd) {
  Application* app = applicationOfP1P2(card, cmd);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  return Answer{nameListOf(app->files), sw::ok};
}

// FileSize is the size the file was made with, then the rights.
Answer answerGetFileInfo(CardState& card, const Command& cmd) {
  Application* app = applicationOfP1P2(card, cmd);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  const FileState* file = findByName(app->files, textOf(cmd.data));
  if (file == nullptr) return Answer::status(sw::fileNotFound);
  Answer a;
  ByteWriter w(a.data);
  w.u32LE(static_cast<std::uint32_t>(file->content.size()));
  w.u32LE(file->readRights);
  w.u32LE(file->writeRights);
  return a;
}

// Needs the file's read rights. A read that starts inside the file and
// runs past its end gets the bytes up to the end; one that starts at or
// behind the end answers 6E01. Size 0 asks for everything from the offset.
// (The end is the file's created size.)
Answer answerReadFile(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = addressOf(card, cmd, false);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& at = std::get<FileAddress>(parsed);
  if (!granted(card.session, at.app->id, at.file->readRights)) {
    return Answer::status(sw::securityStatus);
  }
  const auto& content = at.file->content;
  if (at.offset > content.size()) return Answer::status(sw::readOutOfRange);
  const std::size_t available = content.size() - at.offset;
  if (available == 0 && at.count != 0) return Answer::status(sw::readOutOfRange);
  const std::size_t n = at.count == 0 ? available : std::min<std::size_t>(at.count, available);
  const auto begin = content.begin() + at.offset;
  return Answer{std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(n)), sw::ok};
}

// Needs the file's write rights. A write stays within the file's created
// size (6700 for one that would run past it, nothing written) and changes
// only the bytes it covers, so a write cut short leaves the rest as it was.
Answer answerWriteFile(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = addressOf(card, cmd, true);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& at = std::get<FileAddress>(parsed);
  if (!granted(card.session, at.app->id, at.file->writeRights)) {
    return Answer::status(sw::securityStatus);
  }
  FileState& file = *at.file;
  const std::size_t end = std::size_t{at.offset} + at.payload.size();
  if (end > file.content.size()) return Answer::status(sw::wrongLength);
  std::copy(at.payload.begin(), at.payload.end(),
            file.content.begin() + static_cast<std::ptrdiff_t>(at.offset));
  return {};
}

}  // namespace tokensim
