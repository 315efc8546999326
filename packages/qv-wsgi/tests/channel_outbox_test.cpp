// What the loop keeps for its workers' channels while they are full:
// publications keep their order and, past the bound, every loss is counted
// and told; words (a client gone, a close code) are never lost while their
// reader is there, go ahead of waiting publications, and hold back
// everything else the loop would send on their channel.
#include "qv_wsgi/handler/channel_outbox.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

namespace {

using qv_wsgi::handler::ChannelOutbox;

struct Channel {
  int read = -1;
  int write = -1;
  Channel() {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, p) == 0) {
      read = p[0];
      write = p[1];
    }
  }
  ~Channel() {
    ::close(read);
    ::close(write);
  }
  // Every datagram waiting, as the numbers the test put in their first bytes.
  std::vector<int> take() const {
    std::vector<int> got;
    std::vector<uint8_t> buf(70000);
    ssize_t n;
    while ((n = ::recv(read, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
      got.push_back(std::stoi(std::string(buf.begin(), buf.begin() + std::min<ssize_t>(n, 8))));
    return got;
  }
};

std::vector<uint8_t> datagram(int i, size_t size) {
  std::string head = std::to_string(i);
  head.resize(8, ' ');
  std::vector<uint8_t> d(head.begin(), head.end());
  d.resize(size, 'x');
  return d;
}

// Reads and reports room until nothing waits; everything read, in order.
std::vector<int> drain(ChannelOutbox& f, const Channel& c) {
  std::vector<int> got;
  for (int round = 0; round < 100000; ++round) {
    for (int n : c.take()) got.push_back(n);
    if (f.waiting_bytes(c.write) == 0) break;
    f.room(c.write);
  }
  for (int n : c.take()) got.push_back(n);
  return got;
}

TEST(ChannelOutbox, AFullChannelLosesNoPublicationAndKeepsTheOrder) {
  Channel c;
  ChannelOutbox f;
  std::vector<int> want;
  for (int i = 0; i < 2000; ++i) {
    f.publish(c.write, 0, datagram(i, 1024));
    want.push_back(i);
  }
  EXPECT_GT(f.waiting_bytes(c.write), 0u);
  // Named once, however many wait.
  EXPECT_EQ(f.take_waiting(), std::vector<int64_t>{c.write});
  EXPECT_TRUE(f.take_waiting().empty());
  // A frame published while others wait goes behind them, not ahead.
  f.publish(c.write, 0, datagram(2000, 16));
  want.push_back(2000);
  EXPECT_EQ(drain(f, c), want);
  EXPECT_EQ(f.dropped(), 0);
  EXPECT_EQ(f.waiting_bytes(c.write), 0u);
}

TEST(ChannelOutbox, PastTheBoundLossesAreCountedAndToldOncePerEpisode) {
  Channel c;
  ChannelOutbox f;
  qv_test::StdoutCapture out;
  const size_t size = 60000;
  const int fits = static_cast<int>(ChannelOutbox::kChannelCap / size);
  int sent = 0;
  // Fill the channel, then the queue to its bound, then three more.
  while (f.waiting_bytes(c.write) == 0) f.publish(c.write, 3, datagram(sent++, size));
  const int queued_first = sent - 1;
  for (int i = 0; i < fits - 1; ++i) f.publish(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 0);
  for (int i = 0; i < 3; ++i) f.publish(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 3);
  const std::vector<int> got = drain(f, c);
  ASSERT_EQ(static_cast<int>(got.size()), sent - 3);
  EXPECT_EQ(got.back(), queued_first + fits - 1);
  // A second episode is told again.
  while (f.waiting_bytes(c.write) < ChannelOutbox::kChannelCap - size) f.publish(c.write, 3, datagram(sent++, size));
  f.publish(c.write, 3, datagram(sent++, size));
  f.publish(c.write, 3, datagram(sent++, size));
  EXPECT_EQ(f.dropped(), 5);
  const std::string text = out.finish();
  const std::string line = "qvserve: executor lane 3 has ";
  size_t lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("dropped and counted"), std::string::npos) << text;
}

TEST(ChannelOutbox, ChannelsWaitApart) {
  Channel a;
  Channel b;
  ChannelOutbox f;
  for (int i = 0; i < 1000; ++i) f.publish(a.write, 0, datagram(i, 1024));
  f.publish(b.write, 1, datagram(7, 16));
  // The full one holds nobody else back.
  EXPECT_EQ(b.take(), std::vector<int>{7});
  EXPECT_EQ(f.take_waiting(), std::vector<int64_t>{a.write});
  EXPECT_EQ(drain(f, a).size(), 1000u);
}

// A channel whose reader is gone takes nothing more: what is sent to it
// is counted, and what still waits when the forwards end is told.
TEST(ChannelOutbox, ReadersGoneAndWhatIsLeftAtTheEndAreNotSilent) {
  qv_test::StdoutCapture out;
  Channel gone;
  Channel behind;
  size_t left = 0;
  {
    ChannelOutbox f;
    ::close(gone.read);
    gone.read = -1;
    f.publish(gone.write, 0, datagram(1, 16));
    EXPECT_EQ(f.dropped(), 1);
    for (int i = 0; i < 1000; ++i) f.publish(behind.write, 2, datagram(i, 1024));
    ASSERT_GT(f.waiting_bytes(behind.write), 0u);
    const size_t sent = behind.take().size();
    ASSERT_LT(sent, 1000u);
    left = 1000 - sent;
    EXPECT_EQ(f.dropped(), 1);
  }
  const std::string text = out.finish();
  EXPECT_NE(text.find("qvserve: executor lane 2: " + std::to_string(left) +
                      " bus publications still waiting for it when its loop ended were not passed on\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("executor lane 0"), std::string::npos) << text;
}

// A word for a full channel waits: ahead of the publications that wait
// there, behind earlier words, never dropped (not even past the
// publications' bound), and while it waits the channel counts as held.
TEST(ChannelOutbox, WordsWaitAheadOfPublicationsAndAreNeverDropped) {
  Channel c;
  ChannelOutbox f;
  for (int i = 0; i < 2000; ++i) f.publish(c.write, 0, datagram(i, 1024));
  EXPECT_EQ(f.take_waiting(), std::vector<int64_t>{c.write});
  EXPECT_FALSE(f.words_waiting(c.write));
  const std::vector<int> words = {90001, 90002, 90003};
  for (int w : words) f.word(c.write, datagram(w, 9));
  EXPECT_TRUE(f.words_waiting(c.write));
  // Already watched: not named again.
  EXPECT_TRUE(f.take_waiting().empty());
  // Publications past the bound are dropped; the words are not.
  while (f.dropped() == 0) f.publish(c.write, 0, datagram(99999, 60000));
  EXPECT_TRUE(f.words_waiting(c.write));

  const std::vector<int> first = c.take();
  ASSERT_FALSE(first.empty());
  f.room(c.write);
  EXPECT_FALSE(f.words_waiting(c.write));
  std::vector<int> rest = drain(f, c);
  // What the channel held, then the words in their order, then the
  // publications that waited, in theirs.
  ASSERT_GE(rest.size(), words.size());
  EXPECT_EQ(std::vector<int>(rest.begin(), rest.begin() + 3), words);
  std::vector<int> pubs(first);
  for (size_t i = 3; i < rest.size(); ++i)
    if (rest[i] != 99999) pubs.push_back(rest[i]);
  std::vector<int> want(2000);
  for (int i = 0; i < 2000; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(pubs, want);
}

TEST(ChannelOutbox, AWordGoesAtOnceWhenItCanAndNowhereWhenNobodyReads) {
  Channel open;
  Channel gone;
  ChannelOutbox f;
  f.word(open.write, datagram(5, 9));
  EXPECT_EQ(open.take(), std::vector<int>{5});
  EXPECT_FALSE(f.words_waiting(open.write));
  ::close(gone.read);
  gone.read = -1;
  f.word(gone.write, datagram(6, 9));
  EXPECT_FALSE(f.words_waiting(gone.write));
  EXPECT_TRUE(f.take_waiting().empty());
  // A word is no publication: nothing counts as dropped.
  EXPECT_EQ(f.dropped(), 0);
}

// When the loop ends, publications still waiting are told and counted at
// once (a worker that leaves with _exit runs no destructor); the words
// stay for the stop to hand over, in order.
TEST(ChannelOutbox, TheLoopsEndTellsPublicationsAndKeepsWords) {
  qv_test::StdoutCapture out;
  Channel c;
  ChannelOutbox f;
  for (int i = 0; i < 1000; ++i) f.publish(c.write, 4, datagram(i, 1024));
  f.word(c.write, datagram(70001, 9));
  f.word(c.write, datagram(70002, 9));
  const size_t sent = c.take().size();
  ASSERT_LT(sent, 1000u);
  f.loop_ended();
  EXPECT_EQ(f.dropped(), static_cast<int64_t>(1000 - sent));
  EXPECT_EQ(f.channels_with_words(), std::vector<int64_t>{c.write});
  const std::vector<std::vector<uint8_t>> words = f.take_words(c.write);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(std::string(words[0].begin(), words[0].begin() + 5), "70001");
  EXPECT_EQ(std::string(words[1].begin(), words[1].begin() + 5), "70002");
  EXPECT_FALSE(f.words_waiting(c.write));
  EXPECT_EQ(f.waiting_bytes(c.write), 0u);
  f.room(c.write);
  EXPECT_TRUE(c.take().empty());
  const std::string text = out.finish();
  EXPECT_NE(text.find("qvserve: executor lane 4: " + std::to_string(1000 - sent) +
                      " bus publications still waiting for it when its loop ended were not passed on\n"),
            std::string::npos)
      << text;
}

}  // namespace
