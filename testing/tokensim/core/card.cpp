#include "card.h"

#include <utility>
#include <variant>

#include "answer_procedures.h"
#include "apdu.h"
#include "atr.h"
#include "card_state.h"
#include "describe.h"
#include "state_file.h"

namespace tokensim {

struct Card::State {
  CardState card;
  // What the last save wrote, and where: a save that would write the same
  // bytes to the same file again is skipped (tokensim serve saves after
  // every command, and a rewrite costs a file creation and a rename).
  std::filesystem::path savedTo;
  std::vector<std::uint8_t> savedBytes;
};

namespace {

// Runs one framed command; a non-zero Le smaller than the answer data is
// refused with 6700 (this card does not answer 6Cxx to extended commands
// unless that procedure is injected).
Answer execute(CardState& card, const Command& cmd) {
  if (cmd.spec->handler == nullptr) return Answer::status(sw::insNotSupported);
  Answer a = cmd.spec->handler(card, cmd);
  const bool extendedLe = cmd.spec->shape == Shape::case2 || cmd.spec->shape == Shape::case4;
  if (extendedLe && cmd.le != 0 && a.data.size() > cmd.le) return Answer::status(sw::wrongLength);
  return a;
}

}  // namespace

Card::Card(std::unique_ptr<State> state) : state_(std::move(state)) {}
Card::Card(Card&&) noexcept = default;
Card& Card::operator=(Card&&) noexcept = default;
Card::~Card() = default;

Card Card::factory(const FactorySettings& settings) {
  auto state = std::make_unique<State>();
  auto& p = state->card.persistent;
  p.serial = settings.serial.substr(0, 32);
  p.label = settings.label.substr(0, kLabelMax);
  p.devKey = settings.devKey;
  p.sm1StandIn = settings.sm1StandIn;
  p.fixedKeyTable = settings.fixedKeyTable;
  return Card(std::move(state));
}

std::optional<Card> Card::load(const std::filesystem::path& file, std::string* error) {
  const auto bytes = readWholeFile(file, error);
  if (!bytes) return std::nullopt;
  return decode(*bytes, error);
}

std::optional<Card> Card::decode(std::span<const std::uint8_t> bytes, std::string* error) {
  auto decoded = decodeState(bytes, error);
  if (!decoded) return std::nullopt;
  auto state = std::make_unique<State>();
  state->card = std::move(*decoded);
  return Card(std::move(state));
}

std::vector<std::uint8_t> Card::encode() const { return encodeState(state_->card); }

bool Card::save(const std::filesystem::path& file) const {
  std::vector<std::uint8_t> bytes = encodeState(state_->card);
  std::error_code ec;
  if (file == state_->savedTo && bytes == state_->savedBytes && std::filesystem::exists(file, ec)) {
    return true;
  }
  if (!writeFileAtomically(file, bytes)) return false;
  state_->savedTo = file;
  state_->savedBytes = std::move(bytes);
  return true;
}

std::span<const std::uint8_t> Card::atr() { return kAtr; }

std::vector<std::uint8_t> Card::process(std::span<const std::uint8_t> apdu,
                                        AnswerProcedure procedure) {
  auto& card = state_->card;
  auto& session = card.session;

  // A held 6Cxx answer goes to its resend, which is not carried out again.
  if (auto resent = claimShortResend(session, apdu)) return resent->wire();

  auto parsed = parseCommand(apdu);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) {
    session.pending.reset();
    return Answer::status(*refused).wire();
  }
  const Command& cmd = std::get<Command>(parsed);
  if (auto resent = claimFullResend(session, cmd)) return resent->wire();

  Answer answer = execute(card, cmd);
  // Whatever came after a held answer ends it; GET RESPONSE has taken it.
  session.pending.reset();
  // GET RESPONSE itself always answers directly.
  if (cmd.spec->shape == Shape::shortCase2) return answer.wire();
  return deliver(session, cmd, std::move(answer), procedure).wire();
}

void Card::reset() { state_->card.session = SessionState{}; }

std::string Card::describe() const { return describeCard(state_->card); }

}  // namespace tokensim
