// Reports a version that sherpa::Library::load must refuse.
extern "C" const char* SherpaOnnxGetVersionStr() { // NOLINT(readability-identifier-naming)
    return "1.12.0";
}
