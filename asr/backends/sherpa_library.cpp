#include "asr/backends/sherpa_library.h"

#include <dlfcn.h>

namespace tarnvel::asr::sherpa {
namespace {

constexpr std::string_view file_name = "libsherpa-onnx-c-api.so";

Result<fs::path> shipped_path() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail(Error(error).context("finding the executable"));
    }
    const fs::path built = executable.parent_path() / BUILT_LIBRARY_DIR / file_name;
    const fs::path installed = executable.parent_path() / INSTALLED_LIBRARY_DIR / file_name;
    return fs::exists(built, error) ? built : installed.lexically_normal();
}

template <class Function>
Result<> bind(void* handle, Function*& function, std::string_view name) {
    const std::string symbol = fmt::format("SherpaOnnx{}", name);
    function = reinterpret_cast<Function*>(::dlsym(handle, symbol.c_str()));
    if (!function) {
        return fail("the speech library lacks {}", symbol);
    }
    return {};
}

Result<> check_version(void* handle) {
    const char* (*version)() = nullptr;
    TRY(bind(handle, version, "GetVersionStr"));
    if (version() != supported_version) {
        return fail("the speech library is version {}, not {}", version(), supported_version);
    }
    return {};
}

} // namespace

Result<Library> Library::shipped() {
    TRY_ASSIGN(const fs::path path, shipped_path());
    return load(path);
}

Result<Library> Library::load(const fs::path& path) {
    // Never closed, since it keeps state for the whole process; opening it again only counts a reference.
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return fail("cannot load the speech library: {}", ::dlerror());
    }
    TRY(check_version(handle));

    Library library{};
    TRY(bind(handle, library.create_recognizer, "CreateOnlineRecognizer"));
    TRY(bind(handle, library.destroy_recognizer, "DestroyOnlineRecognizer"));
    TRY(bind(handle, library.create_stream, "CreateOnlineStream"));
    TRY(bind(handle, library.destroy_stream, "DestroyOnlineStream"));
    TRY(bind(handle, library.accept_waveform, "OnlineStreamAcceptWaveform"));
    TRY(bind(handle, library.input_finished, "OnlineStreamInputFinished"));
    TRY(bind(handle, library.is_ready, "IsOnlineStreamReady"));
    TRY(bind(handle, library.decode, "DecodeOnlineStream"));
    TRY(bind(handle, library.result_json, "GetOnlineStreamResultAsJson"));
    TRY(bind(handle, library.destroy_result_json, "DestroyOnlineStreamResultJson"));
    TRY(bind(handle, library.is_endpoint, "OnlineStreamIsEndpoint"));
    TRY(bind(handle, library.reset, "OnlineStreamReset"));
    return library;
}

} // namespace tarnvel::asr::sherpa
