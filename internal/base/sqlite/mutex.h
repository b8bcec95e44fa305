// SQLite's mutexes made adaptive: a thread that finds one taken spins for a
// short while before it sleeps in the kernel.
#pragma once

namespace zevra::base::sqlite {

// Hands SQLite the adaptive mutexes. Only takes effect before the library
// starts (the first connection starts it), and reports whether it did.
bool UseAdaptiveMutexes();

}  // namespace zevra::base::sqlite
