#include "internal/whois/testsupport/testsupport.h"

namespace zevra::whois::testsupport {

// The master's own service, so the stand-in answers exactly as it does.
void ServeConn(base::net::Conn conn, const Lookup& lookup) { whois::ServeConn(std::move(conn), lookup); }

Master::Master(Lookup lookup) {
  auto pair = base::net::SocketPair();
  if (!pair.ok()) return;
  child_ = std::move(pair->first);
  auto master = std::make_shared<base::net::Conn>(std::move(pair->second));
  master_ = master;
  thread_ = std::thread([master, lookup = std::move(lookup), q = questions_] {
    detail::serve(*master, lookup, q.get());
    (void)master->Close();
  });
}

Master::~Master() { Stop(); }

base::net::Conn Master::Child() { return std::move(child_); }

void Master::Stop() {
  if (!thread_.joinable()) return;
  // Close wakes the service's blocked read; a second Close by the service
  // only fails quietly.
  (void)master_->Close();
  thread_.join();
}

}  // namespace zevra::whois::testsupport
