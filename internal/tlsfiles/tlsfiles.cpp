#include "internal/tlsfiles/tlsfiles.h"

#include <strings.h>
#include <sys/stat.h>

#include <initializer_list>

#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/tls/tls.h"

namespace zevra::tlsfiles {

namespace {

constexpr Duration kDefaultEvery = 30 * base::time::kSecond;

// The newest modification time of the files that can be looked up, and
// whether any could.
std::optional<base::time::Time> newest(std::initializer_list<std::string> files) {
  std::optional<base::time::Time> out;
  for (const std::string& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    base::time::Time t = base::time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!out || t.After(*out)) out = t;
  }
  return out;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

void Loader::refresh() {
  const Duration every = Every.Nanoseconds() > 0 ? Every : kDefaultEvery;
  const base::time::SteadyTime now = clock().Steady();
  if (own_ && last_look_ && Duration(now - *last_look_) < every) return;
  last_look_ = now;

  // An own pair missing at start is looked for at every handshake until it
  // appears; a pair whose files are newer than the one loaded is reloaded.
  const base::time::Time own_time = newest({Cert, Key}).value_or(base::time::Time());
  if (!own_ || own_time.After(own_at_)) {
    if (auto pair = base::tls::LoadX509KeyPair(Cert, Key); pair.ok()) {
      own_ = std::move(*pair);
      own_at_ = own_time;
    }
  }

  if (NamedDir.empty()) return;
  const std::string cert = base::fs::Join(NamedDir, "cert.pem");
  const std::string key = base::fs::Join(NamedDir, "key.pem");
  const std::string name_file = base::fs::Join(NamedDir, "name");
  const std::optional<base::time::Time> named_time = newest({cert, key, name_file});
  if (!named_time) {
    // All three gone: the certificate is taken out of service.
    named_.reset();
    name_.clear();
    return;
  }
  if (named_ && !named_time->After(named_at_)) return;
  auto pair = base::tls::LoadX509KeyPair(cert, key);
  base::errors::Result<std::string> name = base::fs::ReadFile(name_file);
  if (!pair.ok() || !name.ok()) return;
  named_ = std::move(*pair);
  named_at_ = *named_time;
  name_ = trim(*name);
}

Result<base::tls::Certificate> Loader::GetCertificate(const base::tls::ClientHelloInfo& hello) {
  std::lock_guard<std::mutex> lock(mu_);
  refresh();
  if (named_ && !name_.empty() && name_.size() == hello.server_name.size() &&
      ::strncasecmp(name_.c_str(), hello.server_name.c_str(), name_.size()) == 0) {
    return *named_;
  }
  if (own_) return *own_;
  return base::errors::Error::New("the zevra's certificate could not be read");
}

std::string Loader::Name() {
  std::lock_guard<std::mutex> lock(mu_);
  refresh();
  return named_ ? name_ : "";
}

}  // namespace zevra::tlsfiles
