#pragma once
// What a loop's handler sends to its worker threads' channels and must not
// lose while a channel is full: bus publications for the executor lanes,
// and the words that end a task's wait (a client gone, a WebSocket close
// code, a stream's slot-closed ack).
//
// A lane's submit channel holds a few hundred datagrams, and the lane's
// asyncio loop reads it only between its tasks: a burst, or a task that
// publishes many frames without yielding, finds it full. What a channel
// cannot take yet waits here and goes out as the channel reports room; the
// loop thread never blocks or yields for it.
//
// Words go ahead of waiting publications, in their own order, and are never
// dropped while their reader is there: a task that waits for one would wait
// for good. While a word waits for a channel the loop sends nothing else
// there (words_waiting): a job for the slot's next connection must not
// overtake the word that ended its last one.
//
// Publications keep their order. Past kChannelCap bytes waiting for one
// channel they are dropped: counted, and told in one line until the
// channel has caught up. A channel whose reader is gone takes nothing more:
// counted too. What still waits when the loop ends is told in a line.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qv_wsgi::handler {

class ChannelOutbox {
 public:
  using Datagram = std::vector<uint8_t>;

  ChannelOutbox() = default;
  ChannelOutbox(const ChannelOutbox&) = delete;
  ChannelOutbox& operator=(const ChannelOutbox&) = delete;
  // Tells publications still waiting, as loop_ended does.
  ~ChannelOutbox();

  // The most bytes of publications that may wait for one channel.
  static constexpr size_t kChannelCap = size_t{4} << 20;

  // A publication for executor lane `lane`, whose channel is `fd`: sent now,
  // or queued behind what already waits there.
  void publish(int64_t fd, int64_t lane, Datagram datagram);

  // A word for the reader of `fd`: sent now, or queued behind the words
  // already waiting there (ahead of waiting publications).
  void word(int64_t fd, Datagram datagram);

  // Whether words wait for `fd`: nothing else may go there before them.
  bool words_waiting(int64_t fd) const;

  // The channel `fd` has room: words, then publications, go out while it
  // takes them.
  void room(int64_t fd);

  // Channels that began waiting for room since the last call.
  std::vector<int64_t> take_waiting();

  // Publications not passed on since start, on every channel.
  int64_t dropped() const { return dropped_; }

  // Bytes waiting for `fd`, words and publications.
  size_t waiting_bytes(int64_t fd) const;

  // The loop is over: publications still waiting are not passed on; one
  // line per lane names them, and they count as dropped. Words stay.
  void loop_ended();

  // The words still waiting for `fd`, in order, taken out.
  std::vector<Datagram> take_words(int64_t fd);

  // Channels that still have words waiting.
  std::vector<int64_t> channels_with_words() const;

 private:
  struct Channel {
    int64_t fd = -1;
    int64_t lane = -1;
    std::deque<Datagram> words;
    std::deque<Datagram> publications;
    size_t word_bytes = 0;
    size_t bytes = 0;  // of publications
    // The loss line was printed: set until the publications empty again.
    bool told = false;
    // Named by take_waiting and not yet given room.
    bool watched = false;
  };

  Channel& channel(int64_t fd);
  const Channel* find(int64_t fd) const;
  void watch(Channel& c);
  void drop(Channel& c);

  std::vector<Channel> channels_;
  std::vector<int64_t> waiting_;
  int64_t dropped_ = 0;
};

}  // namespace qv_wsgi::handler
