#pragma once

#include "base/files.h"

#include <cstddef>
#include <cstdint>

/// The part of sherpa-onnx's binary interface that we call. Its package has no header, so this describes one
/// version, and no other is accepted.
namespace tarnvel::asr::sherpa {

inline constexpr std::string_view supported_version = "1.13.8";

struct Recognizer;
struct Stream;

/// What we leave unnamed must be zero, which the library reads as its default.
struct RecognizerConfig {
    int32_t sample_rate;
    int32_t feature_dim;
    const char* transducer_encoder;
    const char* transducer_decoder;
    const char* transducer_joiner;
    const char* paraformer_encoder;
    const char* paraformer_decoder;
    std::byte unused_at_48[8];
    const char* tokens;
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    std::byte unused_at_84[60];
    const char* decoding_method;
    int32_t max_active_paths;
    int32_t enable_endpoint;
    float rule1_min_trailing_silence;
    float rule2_min_trailing_silence;
    float rule3_min_utterance_length;
    std::byte unused_at_172[100];
};
static_assert(sizeof(RecognizerConfig) == 272 && offsetof(RecognizerConfig, tokens) == 56 &&
              offsetof(RecognizerConfig, debug) == 80 && offsetof(RecognizerConfig, decoding_method) == 144);

/// The functions are declared in C, but let C++ exceptions through.
struct Library {
    /// The one that came with this executable. Loaded at first use, as linking it would cost every process 8 MB.
    static Result<Library> shipped();
    static Result<Library> load(const fs::path& path);

    const Recognizer* (*create_recognizer)(const RecognizerConfig*);
    void (*destroy_recognizer)(const Recognizer*);
    const Stream* (*create_stream)(const Recognizer*);
    void (*destroy_stream)(const Stream*);
    void (*accept_waveform)(const Stream*, int32_t sample_rate, const float* samples, int32_t count);
    void (*input_finished)(const Stream*);
    int32_t (*is_ready)(const Recognizer*, const Stream*);
    void (*decode)(const Recognizer*, const Stream*);
    const char* (*result_json)(const Recognizer*, const Stream*);
    void (*destroy_result_json)(const char*);
    int32_t (*is_endpoint)(const Recognizer*, const Stream*);
    void (*reset)(const Recognizer*, const Stream*);
};

} // namespace tarnvel::asr::sherpa
