// Giving freed memory back to the system. glibc keeps freed memory in its arenas (by default one
// per thread that allocated, up to eight per core; the server keeps two), so after a large
// answer, import or run the process would stay at its peak. The server sets the allocator up
// once at start, and the code that has just released a large amount calls `return_free_memory`.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>

namespace zub {

// Blocks of 256 KiB and more get their own mapping, given back as soon as they are freed; the
// heap is trimmed once 4 MiB lie free at its top; the threads share two arenas. Called once,
// before the threads start.
void configure_allocator();

// What `return_free_memory` empties before it trims: caches that keep memory after large work
// (the database connections' page caches). Replaces any earlier one; an empty function removes it.
void set_cache_release(std::function<void()> release);

// Empties the caches (see set_cache_release), then gives the free pages of every arena back to the system when
// `released_bytes` is at least 1 MiB (smaller work leaves too little behind to be worth the walk over the arenas). One
// trim at a time: a call while another trim runs has that trim go over the arenas once more.
void return_free_memory(std::size_t released_bytes);

}  // namespace zub
