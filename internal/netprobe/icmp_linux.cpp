// ICMP echoes. The datagram socket needs the process's group inside
// net.ipv4.ping_group_range; the raw socket, the fallback, needs
// CAP_NET_RAW. The kernel rewrites the identifier of a datagram socket's
// echo, so only the raw socket can match on it.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "internal/base/format/format.h"
#include "internal/base/fs/syserr.h"
#include "internal/netprobe/netprobe.h"

namespace zevra::netprobe {

namespace {

// Owns one descriptor and closes it when the scope ends, so each return from Ping after the socket
// is open releases it. A negative fd is left alone.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Adds the data as big-endian 16-bit words, folds the carries back into the low 16 bits and
// returns the complement. An odd last byte is the high half of a word whose low half is zero, so
// "\x01" adds 0x0100.
uint16_t checksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 8) | static_cast<unsigned char>(data[i + 1]);
  }
  if (i < data.size()) sum += static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string echoRequest(uint16_t id, uint16_t seq) {
  std::string b(8, '\0');
  b[0] = 8;
  b[4] = static_cast<char>(id >> 8);
  b[5] = static_cast<char>(id);
  b[6] = static_cast<char>(seq >> 8);
  b[7] = static_cast<char>(seq);
  b += "zevrapin";
  // Bytes 2 and 3 are still zero here, as the sum must be taken with its own field empty. Fill in
  // the rest of the packet before this line, or the checksum will not cover it.
  uint16_t c = checksum(b);
  b[2] = static_cast<char>(c >> 8);
  b[3] = static_cast<char>(c);
  return b;
}

Result<Duration> ICMP::Ping(const base::context::Context& ctx, const std::string& addr) {
  in_addr target{};
  std::string v4 = addr;
  // inet_pton with AF_INET takes dotted decimal only, so the seven characters of an IPv4-mapped
  // prefix are cut off first. The error still quotes addr as it was given.
  if (v4.rfind("::ffff:", 0) == 0) v4 = v4.substr(7);
  if (inet_pton(AF_INET, v4.c_str(), &target) != 1) return base::format::Errorf("%q is not an IPv4 address", addr);

  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      return base::format::Errorf(
          "%w: net.ipv4.ping_group_range leaves out group %d, and a raw socket needs CAP_NET_RAW (%v)", ErrUnavailable,
          static_cast<int>(getgid()), base::fs::ErrnoText(errno));
    }
    raw = true;
  }
  fdCloser closer{fd};

  auto deadline = ctx.SteadyDeadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 65535);
  const auto id = static_cast<uint16_t>(dist(rng));
  const auto seq = static_cast<uint16_t>(dist(rng));
  const std::string req = echoRequest(id, seq);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  const auto sent_at = std::chrono::steady_clock::now();
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    int e = errno;
    // These two errors mean that the machine refuses to send, so they wrap ErrUnavailable and
    // Round keeps them out of the losses. Any other error counts there as a lost probe.
    if (e == EPERM || e == EACCES) return base::format::Errorf("%w: %v", ErrUnavailable, base::fs::ErrnoText(e));
    return base::fs::SyscallError("sendto", e);
  }
  unsigned char buf[1500];
  for (;;) {
    // Worked out afresh on each pass, so that stray packets and signals, which come back here by
    // continue, cannot stretch the wait past the deadline.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Rounded up because a zero SO_RCVTIMEO means waiting without limit: 300 ns left becomes 1 us,
    // not 0.
    auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::fs::SyscallError("recvfrom", errno);
    }
    const unsigned char* p = buf;
    size_t len = static_cast<size_t>(n);
    if (raw) {
      if (len < 20) continue;
      // A raw socket delivers the IP header before the ICMP message. The low four bits of its
      // first byte count 4-byte words, so 0x45 gives 20 bytes to skip.
      size_t header = 4 * (p[0] & 0x0f);
      if (header > len) continue;
      p += header;
      len -= header;
    }
    // An echo reply has type 0; it must also come from the target and carry this call's sequence
    // number. Whatever else arrives is passed over and the wait goes on.
    if (len < 8 || p[0] != 0 || from.sin_addr.s_addr != target.s_addr || be16(p + 6) != seq) continue;
    if (raw && be16(p + 4) != id) continue;
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent_at);
  }
  return base::errors::New("no answer");
}

}  // namespace zevra::netprobe
