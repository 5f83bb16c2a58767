// Raw netlink rather than libudev: the kernel's own multicast group carries everything
// needed here, and udev's re-broadcast (group 2) only exists where a udev daemon runs.
#include "display/uevent.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel's uevent multicast group (udev re-broadcasts on group 2 in its own format).
constexpr unsigned kKernelGroup = 1;
// A uevent is at most a few KB (the kernel's environment buffer is 2 KB plus the header).
constexpr size_t kMessageMax = 8192;

// The value of `key` ("SUBSYSTEM=") among the message's fields, or null.
const char* field(const char* message, size_t length, const char* key) {
  const size_t key_length = std::strlen(key);
  size_t at = 0;
  while (at < length) {
    const char* start = message + at;
    const void* nul = std::memchr(start, '\0', length - at);
    const size_t field_length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - start) : length - at;
    // Only a terminated field counts: an unterminated tail may be cut short.
    if (nul != nullptr && field_length >= key_length && std::memcmp(start, key, key_length) == 0)
      return start + key_length;
    at += field_length + 1;
  }
  return nullptr;
}

bool equals(const char* value, const char* expected) {
  return value != nullptr && std::strcmp(value, expected) == 0;
}

}  // namespace

bool uevent_is_drm_hotplug(const char* message, size_t length) {
  // The kernel's messages start with "ACTION@DEVPATH"; udev's with "libudev".
  const void* nul = std::memchr(message, '\0', length);
  if (nul == nullptr ||
      std::memchr(message, '@', static_cast<size_t>(static_cast<const char*>(nul) - message)) ==
          nullptr) {
    return false;
  }
  if (!equals(field(message, length, "SUBSYSTEM="), "drm")) return false;
  const char* action = field(message, length, "ACTION=");
  if (equals(action, "add")) return true;
  return equals(action, "change") && equals(field(message, length, "HOTPLUG="), "1");
}

int uevent_open() {
  const int fd =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelGroup;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool uevent_drain_drm(int fd) {
  bool found = false;
  for (;;) {
    char message[kMessageMax];
    sockaddr_nl sender{};
    iovec part{message, sizeof message};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // some were dropped: one of them may have mattered
        found = true;
        continue;
      }
      return found;  // EAGAIN: all read
    }
    if (n == 0) return found;
    // Only the kernel sends with port id 0; anything else could be forged by a local user.
    if (header.msg_namelen < sizeof sender || sender.nl_pid != 0) continue;
    if ((header.msg_flags & MSG_TRUNC) != 0) {
      found = true;  // too long to judge: probing again costs little
      continue;
    }
    if (uevent_is_drm_hotplug(message, static_cast<size_t>(n))) found = true;
  }
}
