// The kernel's device announcements (uevents) that concern displays: a DRM card appearing
// and a connector's state changing (a monitor plugged, unplugged or replaced). They are
// read straight from the kernel's NETLINK_KOBJECT_UEVENT multicast, so no udev daemon is
// needed (a Pi console or a kiosk image may run none).
#pragma once

#include <cstddef>

// A non-blocking, close-on-exec socket receiving the kernel's uevents; -1 with errno set
// when the system offers none (no netlink, a sandbox that forbids it).
int uevent_open();

// Reads, without blocking, every announcement waiting on the socket. True when one of them
// says a DRM card appeared or a connector changed, or when announcements were lost (the
// socket's buffer overflowed): either way the displays are worth probing again.
// Announcements that do not come from the kernel itself are ignored.
bool uevent_drain_drm(int fd);

// Whether one uevent message (the kernel's "ACTION@DEVPATH" header followed by
// NUL-terminated KEY=VALUE fields) is a DRM card added or a DRM hot-plug change.
bool uevent_is_drm_hotplug(const char* message, size_t length);
