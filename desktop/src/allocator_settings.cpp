// jemalloc's settings, read once at its start. A background thread gives pages freed memory left
// behind back to the system within about a second, so the resident size follows what the capture
// holds (its bodies within their memory budget) even while the proxy is idle.
#ifdef CORVANE_WITH_JEMALLOC
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif
