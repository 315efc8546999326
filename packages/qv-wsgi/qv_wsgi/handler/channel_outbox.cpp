/*
 * Per-channel outbox with two queues: words and publications that a non-blocking send could not
 * place wait here. room(fd) drains words first, then publications, while the channel takes them.
 * watch() lists an fd once in waiting_ until room clears its watched flag, so take_waiting gives
 * the loop each fd that needs a writability wait. Publications are capped per channel and dropped
 * with one loss line. Words have no cap, and leave only by being sent or through take_words.
 */
#include "qv_wsgi/handler/channel_outbox.hpp"

#include <iterator>
#include <string>

#include "qv_core/out.hpp"
#include "vintra_http/offload/channel_send.hpp"

namespace qv_wsgi::handler {

namespace {

using vintra_http::offload::Sent;
using vintra_http::offload::send_once;

}  // namespace

ChannelOutbox::Channel& ChannelOutbox::channel(int64_t fd) {
  for (Channel& c : channels_)
    if (c.fd == fd) return c;
  channels_.push_back(Channel{});
  channels_.back().fd = fd;
  return channels_.back();
}

const ChannelOutbox::Channel* ChannelOutbox::find(int64_t fd) const {
  for (const Channel& c : channels_)
    if (c.fd == fd) return &c;
  return nullptr;
}

void ChannelOutbox::watch(Channel& c) {
  if (c.watched) return;
  c.watched = true;
  waiting_.push_back(c.fd);
}

void ChannelOutbox::drop(Channel& c) {
  ++dropped_;
  if (c.told) return;
  c.told = true;
  qv_core::print_line("qvserve: executor lane " + std::to_string(c.lane) + " has " + std::to_string(c.bytes) +
                      " bytes of bus publications waiting (its event loop is behind); publications for its "
                      "subscribers are dropped and counted until it catches up");
}

ChannelOutbox::~ChannelOutbox() { loop_ended(); }

void ChannelOutbox::loop_ended() {
  for (Channel& c : channels_) {
    if (c.publications.empty()) continue;
    const auto n = static_cast<int64_t>(c.publications.size());
    // Waiting publications count as dropped here. The deque is swapped out to free its memory, and
    // words are left for take_words.
    dropped_ += n;
    qv_core::print_line("qvserve: executor lane " + std::to_string(c.lane) + ": " + std::to_string(n) +
                        " bus publications still waiting for it when its loop ended were not passed on");
    std::deque<Datagram>().swap(c.publications);
    c.bytes = 0;
    c.told = false;
  }
}

void ChannelOutbox::publish(int64_t fd, int64_t lane, Datagram datagram) {
  if (fd < 0) return;
  Channel& c = channel(fd);
  // The lane is overwritten on every publish, so the loss line names the latest lane given for
  // this fd.
  c.lane = lane;
  // A direct send only when both queues are empty: a publication must pass neither a waiting word
  // nor a waiting publication.
  if (c.publications.empty() && c.words.empty()) {
    const Sent sent = send_once(fd, datagram);
    if (sent == Sent::Whole) return;
    // A channel that fails otherwise has no reader left.
    if (sent == Sent::Failed) {
      ++dropped_;
      return;
    }
  }
  if (c.bytes + datagram.size() > kChannelCap) {
    drop(c);
    return;
  }
  c.bytes += datagram.size();
  c.publications.push_back(std::move(datagram));
  watch(c);
}

void ChannelOutbox::word(int64_t fd, Datagram datagram) {
  if (fd < 0) return;
  Channel& c = channel(fd);
  // A word goes straight out whenever no word waits, even while publications wait, since words go
  // ahead of them. A Failed word is discarded and not counted in dropped_.
  if (c.words.empty()) {
    // Nobody is left to hear it when the channel fails.
    if (send_once(fd, datagram) != Sent::Full) return;
  }
  c.word_bytes += datagram.size();
  c.words.push_back(std::move(datagram));
  watch(c);
}

bool ChannelOutbox::words_waiting(int64_t fd) const {
  const Channel* c = find(fd);
  return c != nullptr && !c->words.empty();
}

void ChannelOutbox::room(int64_t fd) {
  for (Channel& c : channels_) {
    if (c.fd != fd) continue;
    c.watched = false;
    while (!c.words.empty()) {
      if (send_once(fd, c.words.front()) == Sent::Full) break;
      c.word_bytes -= c.words.front().size();
      c.words.pop_front();
    }
    // Publications drain only after every word has gone, so a Full on a word leaves all
    // publications waiting.
    while (c.words.empty() && !c.publications.empty()) {
      const Sent sent = send_once(fd, c.publications.front());
      if (sent == Sent::Full) break;
      if (sent == Sent::Failed) ++dropped_;
      c.bytes -= c.publications.front().size();
      c.publications.pop_front();
    }
    if (c.publications.empty()) {
      c.told = false;
      // Gives back what the burst held.
      std::deque<Datagram>().swap(c.publications);
    }
    // watched was cleared at the top, so the fd is listed again only if something still waits.
    if (!c.words.empty() || !c.publications.empty()) watch(c);
    return;
  }
}

std::vector<int64_t> ChannelOutbox::take_waiting() {
  std::vector<int64_t> out;
  out.swap(waiting_);
  return out;
}

size_t ChannelOutbox::waiting_bytes(int64_t fd) const {
  const Channel* c = find(fd);
  return c == nullptr ? 0 : c->bytes + c->word_bytes;
}

std::vector<ChannelOutbox::Datagram> ChannelOutbox::take_words(int64_t fd) {
  std::vector<Datagram> out;
  for (Channel& c : channels_) {
    if (c.fd != fd) continue;
    // Moves the words out in order and resets word_bytes. The channel's watched flag and its
    // waiting_ entry are left as they were.
    out.assign(std::make_move_iterator(c.words.begin()), std::make_move_iterator(c.words.end()));
    c.words.clear();
    c.word_bytes = 0;
  }
  return out;
}

std::vector<int64_t> ChannelOutbox::channels_with_words() const {
  std::vector<int64_t> out;
  for (const Channel& c : channels_)
    if (!c.words.empty()) out.push_back(c.fd);
  return out;
}

}  // namespace qv_wsgi::handler
