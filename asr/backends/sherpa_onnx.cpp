/*
 * Runs streaming recognition through the function table of sherpa::Library. create() checks the
 * paths and the model, loads the library, makes a recogniser and opens its one stream. feed() and
 * end_input() then pass audio, or the end of it, to that stream and share decode(), which works
 * off what is waiting and returns the text so far. These three are function try blocks, so what
 * the library throws in them comes out as an error.
 */
#include "asr/backends/sherpa_onnx.h"

#include "asr/backends/model_check.h"
#include "base/json/value.h"

#include <shared_mutex>

namespace tarnvel::asr {
namespace {

constexpr int32_t feature_dim = 80;
constexpr float silence_without_speech_secs = 2.4F;
constexpr float longest_utterance_secs = 300;

/// The configuration borrows the paths.
sherpa::RecognizerConfig config_for(const ModelFiles& files, const RecognizerSettings& settings) {
    // Members that are not named are zeroed by the aggregate initialisation. That covers the
    // unused ranges as well as the paths of the family that this model does not belong to.
    sherpa::RecognizerConfig config{
        .sample_rate = sample_rate,
        .feature_dim = feature_dim,
        .tokens = files.tokens.c_str(),
        .num_threads = std::max(settings.num_threads, 1),
        .provider = "cpu",
        .decoding_method = settings.beam_search ? "modified_beam_search" : "greedy_search",
        .enable_endpoint = settings.enable_endpoint ? 1 : 0,
        .rule1_min_trailing_silence = silence_without_speech_secs,
        .rule2_min_trailing_silence = settings.rule2_min_trailing_silence,
        .rule3_min_utterance_length = longest_utterance_secs,
    };
    if (files.joiner) {
        config.transducer_encoder = files.encoder.c_str();
        config.transducer_decoder = files.decoder.c_str();
        config.transducer_joiner = files.joiner->c_str();
    } else {
        config.paraformer_encoder = files.encoder.c_str();
        config.paraformer_decoder = files.decoder.c_str();
    }
    return config;
}

/// The runtime under the library keeps one environment for the process: the first recogniser makes it and the last
/// ends it. One that is made while another ends fails to load, so no recogniser is made while one ends.
std::shared_mutex& runtime_environment() {
    static std::shared_mutex mutex;
    return mutex;
}

Result<> check_paths(const ModelFiles& files) {
    for (const fs::path& path : {files.encoder, files.decoder, files.joiner.value_or(""), files.tokens}) {
        if (!is_valid_utf8(path.native())) {
            return fail("non-UTF-8 path: {}", to_valid_utf8(path.native()));
        }
    }
    return {};
}

} // namespace

void OnlineRecognizer::EndRecognizer::operator()(const sherpa::Recognizer* recognizer) const {
    // Exclusive, while create() takes the lock shared: several recognisers may load at once, but
    // ending one waits for the loads under way and holds off new ones until it is done.
    const std::scoped_lock lock(runtime_environment());
    destroy(recognizer);
}

// The stream is made from recognizer_, as the parameter has been moved from by then, so
// recognizer_ must stay declared before stream_. Destruction runs the other way round and ends the
// stream before the recogniser it belongs to.
OnlineRecognizer::OnlineRecognizer(const sherpa::Library& library, OwnedRecognizer recognizer)
    : library_(library),
      recognizer_(std::move(recognizer)),
      stream_(library.create_stream(recognizer_.get()), library.destroy_stream) {}

Result<std::unique_ptr<OnlineRecognizer>> OnlineRecognizer::create(const ModelFiles& files,
                                                                   const RecognizerSettings& settings) try {
    TRY(check_paths(files));
    TRY(check_model(files));
    TRY_ASSIGN(const auto library, sherpa::Library::shipped());
    const sherpa::RecognizerConfig config = config_for(files, settings);
    // The lambda gives the shared lock back before the recogniser has an owner. If the lock were
    // held through the rest of create(), a failure there would run EndRecognizer on the same
    // thread, which would wait for itself.
    const auto made = [&] {
        const std::shared_lock lock(runtime_environment());
        return library.create_recognizer(&config);
    };
    OwnedRecognizer recognizer(made(), {library.destroy_recognizer});
    if (!recognizer) {
        return fail("OnlineRecognizer::create returned null");
    }
    return std::unique_ptr<OnlineRecognizer>(new OnlineRecognizer(library, std::move(recognizer)));
} catch (...) {
    return fail(current_exception_error().context("loading the model failed"));
}

Result<OnlineRecognizer::Hypothesis> OnlineRecognizer::feed(std::span<const float> samples) try {
    library_.accept_waveform(stream_.get(), sample_rate, samples.data(), static_cast<int32_t>(samples.size()));
    return decode();
} catch (...) {
    return fail(current_exception_error().context("decoding failed"));
}

Result<OnlineRecognizer::Hypothesis> OnlineRecognizer::end_input() try {
    // No more audio will come, so decode() can also work off the frames that were still waiting
    // for what follows them.
    library_.input_finished(stream_.get());
    return decode();
} catch (...) {
    return fail(current_exception_error().context("decoding failed"));
}

OnlineRecognizer::Hypothesis OnlineRecognizer::decode() {
    // One call decodes only a part of what is waiting, so this goes on until the stream lacks the
    // frames for another step.
    while (library_.is_ready(recognizer_.get(), stream_.get()) != 0) {
        library_.decode(recognizer_.get(), stream_.get());
    }
    // Fetched before the reset below, which would clear it. The library allocated the string, so
    // its own function has to free it, and Owned sees to that on every way out.
    const Owned<char> json(library_.result_json(recognizer_.get(), stream_.get()), library_.destroy_result_json);
    // A token may be a part of a character, which must not make the whole result unreadable.
    const Json result = Json::parse(to_valid_utf8(json ? json.get() : "")).value_or(Json());
    const bool is_endpoint = library_.is_endpoint(recognizer_.get(), stream_.get()) != 0;
    if (is_endpoint) {
        library_.reset(recognizer_.get(), stream_.get());
    }
    return {std::string(result["text"].as_string().value_or("")), is_endpoint};
}

} // namespace tarnvel::asr
