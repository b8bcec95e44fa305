// Small RAII helpers around OpenSSL objects, shared by this directory's
// sources only.
#pragma once

#include <openssl/bio.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/crypto/native.h"

namespace zevra::base::crypto::ossl {

inline const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

inline std::string BioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Decodes der with an OpenSSL d2i function, which must use all of it.
template <class T>
Result<T*> D2iWhole(std::string_view der, T* (*d2i)(T**, const unsigned char**, long), void (*free_fn)(T*),
                    const char* what) {
  const unsigned char* in = U(der);
  T* obj = d2i(nullptr, &in, static_cast<long>(der.size()));
  if (obj == nullptr) return OpenSslError(what);
  if (in != U(der) + der.size()) {
    free_fn(obj);
    return Error::New(std::string(what) + ": trailing data");
  }
  return obj;
}

}  // namespace zevra::base::crypto::ossl
