// Gives the precompiled test header a unit of its own to be built from.

#if defined(VUSK_SANITIZE_THREAD)
// ThreadSanitizer sees FFmpeg's shared libraries uninstrumented: two threads
// that each hold their own reference to one picture buffer are ordered by
// libavutil's atomic reference count, which it cannot see, so the last
// reference's release looks like a race with a copy the other made before.
// The same count orders a picture pool's end: the last of the pool and its
// buffers to go destroys the pool's lock, after another thread unlocked it
// returning a buffer. libx265 orders its worker threads by its own
// primitives, also unseen: its copies of a picture's blocks look like races
// with the thread that allocated them. PulseAudio's client library orders
// its main-loop thread by its own atomics, also unseen: that thread's lock
// of a mutex another thread just allocated looks like a race with the
// allocation. Every test binary links this unit.
extern "C" const char* __tsan_default_suppressions() {
    return "race:av_buffer_unref\n"
           "race:av_buffer_pool_uninit\n"
           "race:pa_mutex_lock\n"
           "called_from_lib:libx265.so\n";
}
#endif
