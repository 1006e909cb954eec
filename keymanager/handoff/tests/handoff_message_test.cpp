// The hand-off message: a connection and its account arrive together; any
// other message is refused, and whatever descriptors came with it are
// closed.
#include "handoff/handoff_message.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace tessmoor::handoff {
namespace {

// A connected pair of Unix stream sockets; if socketpair fails both stay empty and the test's
// later calls fail.
struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      sender.reset(fds[0]);
      receiver.reset(fds[1]);
    }
  }
  velk::UniqueFd sender, receiver;
};

// The count includes "." and ".." and the directory stream's own descriptor, but only a difference
// of two counts is ever compared, so these cancel.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (folder != nullptr && readdir(folder) != nullptr) ++count;
  if (folder != nullptr) closedir(folder);
  return count;
}

// Sends payload with the given descriptors, as a sender other than the
// hand-off program might.
void SendRaw(int fd, const std::string& payload, const std::vector<int>& descriptors) {
  iovec part{const_cast<char*>(payload.data()), payload.size()};
  // The control message is attached only when there are descriptors, so a count of zero sends
  // plain data with no SCM_RIGHTS.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  }
  // A failing ASSERT here returns only from SendRaw; the caller goes on.
  ASSERT_EQ(sendmsg(fd, &message, 0), static_cast<ssize_t>(payload.size()));
}

TEST(HandOffMessage, TheConnectionArrivesWithItsAccount) {
  Pair pair;
  int connection[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
  const velk::UniqueFd mine(connection[0]), page(connection[1]);
  HandOff received;
  // Before anything is sent the receive does not block and reports Waiting.
  EXPECT_EQ(ReceiveHandOff(pair.receiver.get(), received), HandOffResult::Waiting);
  ASSERT_EQ(SendHandOff(pair.sender.get(), page.get(), 4242), 0);
  ASSERT_EQ(ReceiveHandOff(pair.receiver.get(), received), HandOffResult::Received);
  EXPECT_EQ(received.account, 4242u);
  struct stat sent {}, got {};
  ASSERT_EQ(fstat(page.get(), &sent), 0);
  ASSERT_EQ(fstat(received.connection.get(), &got), 0);
  // The same inode shows the received descriptor is the socket that was sent.
  EXPECT_EQ(sent.st_ino, got.st_ino);  // the very socket
  EXPECT_NE(fcntl(received.connection.get(), F_GETFD) & FD_CLOEXEC, 0);
  pair.sender.reset();
  // With the sender closed and no message left, the receiver sees Closed.
  EXPECT_EQ(ReceiveHandOff(pair.receiver.get(), received), HandOffResult::Closed);
}

TEST(HandOffMessage, AnythingElseIsRefusedAndNothingLeaks) {
  // The well-formed payload is "THO1" followed by four bytes for the uid; each case below breaks
  // exactly one thing: the descriptor count, the magic or the length.
  const std::string good = std::string("THO1") + std::string("\x01\x00\x00\x00", 4);
  struct Case {
    const char* name;
    std::string payload;
    int descriptors;
  };
  const Case cases[] = {
      {"no descriptor", good, 0},
      {"two descriptors", good, 2},
      {"another magic", "THO2" + good.substr(4), 1},
      {"too short", good.substr(0, 6), 1},
      {"too long", good + "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the pair exists, so the pair, the duplicates and anything ReceiveHandOff took
    // in must all be closed again by the final check.
    const size_t before = OpenDescriptors();
    {
      Pair pair;
      std::vector<velk::UniqueFd> owned;
      std::vector<int> descriptors;
      for (int i = 0; i < c.descriptors; ++i) {
        // Duplicates of the sender stand in as the passed descriptors; owned closes the sending
        // copies at the end of the scope, so a leak can only come from a received copy left open.
        owned.emplace_back(dup(pair.sender.get()));
        descriptors.push_back(owned.back().get());
      }
      SendRaw(pair.sender.get(), c.payload, descriptors);
      HandOff received;
      EXPECT_EQ(ReceiveHandOff(pair.receiver.get(), received), HandOffResult::Malformed);
      // On Malformed the HandOff holds no descriptor at all.
      EXPECT_FALSE(received.connection);
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
}  // namespace tessmoor::handoff
