#include "edge/loop/resolve.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "util/args.hpp"
#include "util/log.hpp"

namespace nimbulink::edge {

namespace {

constexpr size_t resolver_stack_bytes = 2 * 1024 * 1024;

struct Job {
  LookupSender sender;
  std::string text;
  bool prefer_ipv6;
};

void* lookup_thread(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  try {
    job->sender.send(resolve_now(job->text, job->prefer_ipv6));
  } catch (...) {
    // Out of memory: the receiver sees the sender gone.
  }
  return nullptr;
}

std::string lookup_error(int rc) {
  if (rc == EAI_SYSTEM) return util::err_text(errno);
  return util::cat("failed to lookup address information: ", gai_strerror(rc));
}

}  // namespace

Lookup::Status Lookup::poll(LookupResult& out) {
  if (!ch_) return Status::Gone;  // moved from, or the result was taken
  {
    std::lock_guard lock(ch_->mu);
    if (!ch_->result) return ch_->sender_gone ? Status::Gone : Status::Pending;
    out = std::move(*ch_->result);
    ch_->result.reset();
  }
  // One result per lookup: once it is taken the channel is done, whether or
  // not the thread has let go of its end yet.
  ch_.reset();
  return Status::Ready;
}

LookupResult resolve_now(const std::string& text, bool prefer_ipv6) {
  if (auto literal = util::parse_socket_addr(text)) return *literal;

  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  std::string host = text.substr(0, colon);
  auto port = util::parse_unsigned(std::string_view(text).substr(colon + 1), UINT16_MAX);
  if (!port) return std::string("invalid port value");
  // The resolver takes a terminated name; one with a NUL inside names nothing.
  if (host.find('\0') != std::string::npos) return std::string("invalid socket address");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return lookup_error(rc);

  std::optional<util::SockAddr> first, preferred;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    util::SockAddr a = util::SockAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (a.family == util::SockAddr::Family::None) continue;
    a.port = static_cast<uint16_t>(*port);
    if (!first) first = a;
    if (!preferred && a.is_v6() == prefer_ipv6) preferred = a;
  }
  freeaddrinfo(list);

  if (preferred) return *preferred;
  if (first) return *first;
  return std::string("no addresses");
}

Lookup resolve(std::string text, bool prefer_ipv6) {
  auto ch = std::make_shared<Lookup::Channel>();
  std::unique_ptr<Job> job(new Job{LookupSender(ch), std::move(text), prefer_ipv6});

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, resolver_stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, lookup_thread, job.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) job.release();  // the thread owns it now
  }
  if (rc != 0) job->sender.send(util::cat("cannot start resolver thread: ", util::err_text(rc)));
  return Lookup(std::move(ch));
}

}  // namespace nimbulink::edge
