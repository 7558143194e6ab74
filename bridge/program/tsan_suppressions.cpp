// Built into zolvik-bridge only under ThreadSanitizer.
//
// civetweb 1.15's STOP_FLAG_ASSIGN (civetweb.c, used by mg_stop) passes a
// plain read of the stop flag as the expected value of its compare-and-swap,
// while worker threads read the flag atomically. The swap itself is atomic
// and the loop repeats until the new value is in, so the plain read is the
// only race, and only at shutdown. Nothing else is suppressed.
extern "C" const char *__tsan_default_suppressions() { return "race:STOP_FLAG_ASSIGN\n"; }
