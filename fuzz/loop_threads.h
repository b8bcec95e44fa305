// For the targets that serve connections on the HTTP server's loop
// threads. Those threads outlive a server and are still running when the
// program ends, each with its thread-local read buffer and the record of
// that buffer's destructor: the leak check at the end takes both for leaks.
// Only those two are left out of its report.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:__cxa_thread_atexit_impl\n"
         "leak:zevra::base::http::Server::Impl::serveLooped\n";
}
