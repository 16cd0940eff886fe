/*
 * Loads the speech library at run time and fills a table of its functions. shipped() works out the
 * path from where the executable lies and hands it to load(), which opens the library, checks its
 * version and then binds one symbol after another. A failure at any step returns an error instead
 * of a partly filled table.
 */
#include "asr/backends/sherpa_library.h"

#include "base/shared_library.h"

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
    // The copy in the build directory wins if it exists, and an error while looking counts as
    // absent. The installed path is returned unchecked, so a missing library only shows when
    // load() opens it.
    return fs::exists(built, error) ? built : installed.lexically_normal();
}

Result<> check_version(const SharedLibrary& library) {
    const char* (*version)() = nullptr;
    TRY(library.bind(version, "SherpaOnnxGetVersionStr"));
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
    TRY_ASSIGN(const SharedLibrary library, SharedLibrary::open(path, "the speech library"));
    // Has to precede every use of the table, because RecognizerConfig and the signatures in
    // Library describe one version only. The symbols of another version might still bind by name,
    // and calls would then pass data in the wrong layout.
    TRY(check_version(library));

    Library speech{};
    TRY(library.bind(speech.create_recognizer, "SherpaOnnxCreateOnlineRecognizer"));
    TRY(library.bind(speech.destroy_recognizer, "SherpaOnnxDestroyOnlineRecognizer"));
    TRY(library.bind(speech.create_stream, "SherpaOnnxCreateOnlineStream"));
    TRY(library.bind(speech.destroy_stream, "SherpaOnnxDestroyOnlineStream"));
    TRY(library.bind(speech.accept_waveform, "SherpaOnnxOnlineStreamAcceptWaveform"));
    TRY(library.bind(speech.input_finished, "SherpaOnnxOnlineStreamInputFinished"));
    TRY(library.bind(speech.is_ready, "SherpaOnnxIsOnlineStreamReady"));
    TRY(library.bind(speech.decode, "SherpaOnnxDecodeOnlineStream"));
    TRY(library.bind(speech.result_json, "SherpaOnnxGetOnlineStreamResultAsJson"));
    TRY(library.bind(speech.destroy_result_json, "SherpaOnnxDestroyOnlineStreamResultJson"));
    TRY(library.bind(speech.is_endpoint, "SherpaOnnxOnlineStreamIsEndpoint"));
    TRY(library.bind(speech.reset, "SherpaOnnxOnlineStreamReset"));
    return speech;
}

} // namespace tarnvel::asr::sherpa
