#include "sim/raw_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/broker.hpp"

namespace sim {

namespace {

bool speaks_mqtt(RawListener::Answer a) {
  return a == RawListener::Answer::kMqtt || a == RawListener::Answer::kMqttNoAnswers ||
         a == RawListener::Answer::kMqttNoReading;
}

// The MQTT remaining-length encoding.
void put_length(std::string& out, std::size_t n) {
  do {
    unsigned char b = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

}  // namespace

struct RawListener::Connection {
  int fd = -1;
  bool connected = false;  // its CONNECT was accepted
  std::string in;          // bytes read, not yet a whole packet
  std::string out;         // bytes to write
  std::size_t sent_from_outgoing = 0;  // how much of outgoing_ it was given
};

RawListener::RawListener(Answer answer, std::uint16_t port) : answer_(answer), port_(port) {
  // Not reading, it fills after a few kilobytes of a peer's writes.
  listen_fd_ = ListenOnLoopbackPort(port_, "raw listener", answer_ == Answer::kMqttNoReading ? 4096 : 0);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

RawListener::~RawListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RawListener::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void RawListener::Publish(const std::string& topic, const std::string& payload, int count) {
  std::string packet;
  packet.push_back(static_cast<char>(0x30));
  put_length(packet, 2 + topic.size() + payload.size());
  packet.push_back(static_cast<char>(topic.size() >> 8));
  packet.push_back(static_cast<char>(topic.size() & 0xff));
  packet += topic;
  packet += payload;
  std::lock_guard lk(out_mu_);
  for (int i = 0; i < count; ++i) outgoing_ += packet;
}

void RawListener::answer_packet(Connection& c, unsigned char type, const std::string& body) {
  const bool answers = answer_ == Answer::kMqtt;
  switch (type >> 4) {
    case 1:  // CONNECT: accepted
      ++connects_;
      c.connected = true;
      c.out += std::string("\x20\x02\x00\x00", 4);
      break;
    case 3:  // PUBLISH: a QoS 1 one is acknowledged
      if (answers && ((type >> 1) & 3) == 1 && body.size() >= 2) {
        const std::size_t topic_len = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        if (body.size() >= 2 + topic_len + 2) c.out += "\x40\x02" + body.substr(2 + topic_len, 2);
      }
      break;
    case 8:  // SUBSCRIBE: every filter granted QoS 1
      if (answers && body.size() >= 2) {
        std::string granted;
        for (std::size_t at = 2; at + 2 <= body.size();) {
          const std::size_t n = (static_cast<unsigned char>(body[at]) << 8) | static_cast<unsigned char>(body[at + 1]);
          at += 2 + n + 1;
          granted.push_back('\x01');
        }
        c.out.push_back(static_cast<char>(0x90));
        put_length(c.out, 2 + granted.size());
        c.out += body.substr(0, 2) + granted;
      }
      break;
    case 12:  // PINGREQ
      if (answers) {
        c.out += std::string("\xd0\x00", 2);
        ++pings_answered_;
      }
      break;
    default:
      break;
  }
}

void RawListener::serve(std::stop_token stop) {
  static constexpr char kPlain[] =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "Bad Request\n";
  std::vector<Connection> open;  // accepted connections, kept (kNothing, MQTT) or awaiting their first bytes
  while (!stop.stop_requested()) {
    if (answer_ == Answer::kMqtt) {
      // What Publish queued since, for every connected client.
      std::lock_guard lk(out_mu_);
      for (auto& c : open) {
        if (c.connected) c.out += outgoing_.substr(c.sent_from_outgoing);
        c.sent_from_outgoing = outgoing_.size();
      }
    }
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const auto& c : open) {
      // A connection that stopped reading is never read again.
      const bool reads = !(answer_ == Answer::kMqttNoReading && c.connected);
      fds.push_back({c.fd, static_cast<short>((reads ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    // The stop is seen within a poll period; every wake-up before that is a
    // connection, its bytes or room to write.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;

    for (std::size_t i = open.size(); i-- > 0;) {
      Connection& c = open[i];
      const short ready = fds[1 + i].revents;
      if (ready == 0) continue;
      if ((ready & POLLOUT) && !c.out.empty()) {
        const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) c.out.erase(0, static_cast<std::size_t>(w));
      }
      if (!(ready & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!(fds[1 + i].events & POLLIN) && !(ready & (POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n > 0 && answer_ == Answer::kNothing) continue;  // read and dropped, never answered
      if (n > 0 && speaks_mqtt(answer_)) {
        c.in.append(buf, static_cast<std::size_t>(n));
        // Whole packets: a type byte, the remaining length, the body.
        for (;;) {
          std::size_t len = 0;
          std::size_t at = 1;
          int shift = 0;
          bool whole_length = false;
          while (at < c.in.size() && at <= 4) {
            const auto b = static_cast<unsigned char>(c.in[at++]);
            len |= static_cast<std::size_t>(b & 0x7f) << shift;
            shift += 7;
            if ((b & 0x80) == 0) {
              whole_length = true;
              break;
            }
          }
          if (!whole_length || c.in.size() < at + len) break;
          const auto type = static_cast<unsigned char>(c.in[0]);
          const std::string body = c.in.substr(at, len);
          c.in.erase(0, at + len);
          answer_packet(c, type, body);
          if (answer_ == Answer::kMqttNoReading && c.connected) break;
        }
        continue;
      }
      if (n > 0) {
        // Whatever else came is read first, so that the close is an orderly
        // end after the answer rather than a reset.
        while (::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        [[maybe_unused]] ssize_t w = ::send(c.fd, kPlain, std::strlen(kPlain), MSG_NOSIGNAL);
      }
      ::close(c.fd);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (answer_ == Answer::kClose) {
        ::close(client);
      } else {
        Connection c;
        c.fd = client;
        {
          std::lock_guard lk(out_mu_);
          c.sent_from_outgoing = outgoing_.size();  // what was published before it came is not its
        }
        open.push_back(std::move(c));
      }
    }
  }
  for (const auto& c : open) ::close(c.fd);
}

}  // namespace sim
