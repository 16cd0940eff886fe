// ThreadSanitizer sees these libraries' calls to memcpy but not their atomics, and would report races that are none.
// A program has one such list, so it is kept here for all folders.
extern "C" const char* __tsan_default_suppressions() { // NOLINT
    return "race:libonnxruntime.so\n"
           "race:libsherpa-onnx-c-api.so\n"
           "race:libpulsecommon";
}
