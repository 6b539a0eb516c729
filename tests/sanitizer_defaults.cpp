// Defaults of the sanitizer runtime for the test programs of a sanitized
// build; ASAN_OPTIONS still sets the others and may override these.
//
// The runtime of this compiler (GCC 13 and older) misreads some of glibc's
// dynamic TLS blocks: when a block lands at a certain offset in its page,
// it takes the words before it for the header of a glibc older than 2.25
// and records a bogus range, which LeakSanitizer's scan at exit then reads
// and faults on ("Tracer caught signal 11"), after a test has passed. The
// GPU driver's threads that build shaders hold such blocks. Dynamic TLS is
// therefore not tracked; the test programs' own thread-local data, linked
// in statically, is still scanned. The runtime looks the function up among
// the program's exported symbols.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
