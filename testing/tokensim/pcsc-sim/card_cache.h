// The cards this process last loaded or saved, one per token file, so that
// an exchange reads a token's state file only when another writer replaced
// it and writes it only when the command changed the card.
//
// Every writer replaces a state file whole (a new file renamed over it).
// An entry keeps its file open: while it is, the file's inode cannot be
// given to another file, so a token path that still names that inode (with
// the same size and modification time) holds exactly the cached state.
#pragma once

#include <PCSC/pcsclite.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "card.h"
#include "token_folder.h"

namespace pcscsim {

// One token's card for the length of one exchange. The caller holds the
// folder lock.
class CachedCard {
 public:
  // The reader's card, from the cache when its file is unchanged; empty
  // when the file is gone or not a state file.
  static std::optional<CachedCard> take(const TokenFolder& folder, std::string_view reader);
  CachedCard(CachedCard&&) noexcept;
  CachedCard& operator=(CachedCard&&) noexcept;
  ~CachedCard();

  tokensim::Card& card();
  // Writes the card back when it changed, and only while its token is still
  // in the reader (a token removed during the command must not come back).
  LONG commit();

  // What the cache keeps per token file (defined with the cache).
  struct Held;

 private:
  explicit CachedCard(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Forgets the card of a token file (it was taken out of its reader).
void forgetCachedCard(const std::filesystem::path& tokenFile);

}  // namespace pcscsim
