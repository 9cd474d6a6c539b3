#!/bin/sh
# Fails when a core archive refers to a system call, a clock or a thread, or to
# the util functions that wrap them: the cores take datagrams, addresses and
# clock readings as arguments and act through interfaces; the loops own the
# rest. Usage: core_symbols.sh NM ARCHIVE...
set -eu
nm=$1
shift

# C functions, matched whole.
calls='socket|socketpair|bind|connect|listen|accept|accept4|shutdown|send|sendto|sendmsg|sendmmsg|recv|recvfrom|recvmsg|recvmmsg|setsockopt|getsockopt|getsockname|getpeername|epoll_create|epoll_create1|epoll_ctl|epoll_wait|epoll_pwait|epoll_pwait2|poll|ppoll|select|pselect|read|write|readv|writev|pread|pwrite|open|open64|openat|close|fcntl|ioctl|pipe|pipe2|dup|dup2|fork|execve|clock_gettime|gettimeofday|time|clock|nanosleep|clock_nanosleep|usleep|sleep|getaddrinfo|freeaddrinfo|getnameinfo|gethostbyname|pthread_[a-z_]+|getrlimit|setrlimit|signal|sigaction'
# C++ clocks and threads, and the util wrappers (demangled prefixes).
wrappers='std::chrono::_V2::system_clock::now|std::chrono::_V2::steady_clock::now|std::thread::|std::this_thread::|nimbulink::util::send_to\(|nimbulink::util::udp_socket\(|nimbulink::util::local_addr\(|nimbulink::util::set_ttl\(|nimbulink::util::get_ttl\(|nimbulink::util::mono_now\(|nimbulink::util::wall_ns\(|nimbulink::util::ts\(\)|nimbulink::util::die\(|nimbulink::util::load_secret\(|nimbulink::util::StderrSink::|nimbulink::util::Notifier::|nimbulink::util::Poller::|nimbulink::util::BatchReceiver::|nimbulink::util::Fd::'

status=0
for archive in "$@"; do
  "$nm" -u "$archive" >/dev/null  # an unreadable archive fails here
  found=$("$nm" -A -u -C "$archive" | awk -v calls="^($calls)\$" -v wrappers="^($wrappers)" '
    { sym = $0; sub(/^[^:]*:[^:]*:[ \t]*U[ \t]+/, "", sym) }
    sym ~ calls || sym ~ wrappers { print }' | LC_ALL=C sort -t: -k3)
  if [ -n "$found" ]; then
    echo "core archive $archive refers to the system:"
    echo "$found"
    status=1
  else
    echo "core archive $archive: no system call"
  fi
done
exit $status
