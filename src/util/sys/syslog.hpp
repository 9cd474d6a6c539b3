// Log lines to the local syslog daemon, for systems without the journal
// (BusyBox's syslogd, OpenWrt's logd, rsyslog): each line one datagram to its
// socket, with the line's priority, so that errors arrive at err and warnings
// at warning rather than all at the level of a logger reading a pipe.
#pragma once

#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::util {

// The environment variable that turns it on: its value is the identifier the
// lines carry (nimbulink-edge-home).
inline constexpr const char* kSyslogVariable = "NIMBULINK_SYSLOG";

class SyslogTarget {
 public:
  // Lines go as "<PRI>IDENT[PID]: TEXT" to the datagram socket at `path`,
  // facility daemon. No time stamp: the daemon stamps each line on arrival,
  // in the system's own time zone.
  explicit SyslogTarget(std::string ident, std::string path = "/dev/log");
  // False when the line did not go out: no daemon listens, or its queue is
  // full (a send never waits, so that the loops never stall on the log).
  bool send(std::string_view line, Priority priority);

 private:
  std::string ident_;
  std::string path_;
  Fd fd_;
};

}  // namespace nimbulink::util
