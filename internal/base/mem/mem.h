// The process's heap.
//
// glibc's malloc gives each thread that allocates an arena of its own, up
// to eight per core. An arena keeps the memory its threads freed for their
// next allocations, so a program whose threads all took part in a burst
// holds a burst's worth in every arena afterwards. A program whose threads
// allocate little and seldom shares a few arenas between them instead:
// what one thread freed serves the next, and the heap comes back down to
// about what is in use.
#pragma once

namespace zevra::base::mem {

// Makes every thread that allocates from now on share at most n arenas
// (n >= 1). Called at start-up, before the program starts its threads.
// False where the C library refuses.
bool LimitArenas(int n);

// LimitArenas with one arena per core the process may run on: for a
// program that serves on every core, as busy as its cores allow.
bool LimitArenasToCores();

}  // namespace zevra::base::mem
