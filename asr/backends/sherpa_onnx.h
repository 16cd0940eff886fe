#pragma once

#include "asr/backends/sherpa_library.h"
#include "asr/recognizer_settings.h"

namespace tarnvel::asr {

/// sherpa-onnx's streaming recogniser with one stream. No exception of the library gets past it.
class OnlineRecognizer {
public:
    struct Hypothesis {
        /// The utterance so far; empty also when the library's result cannot be read.
        std::string text;
        /// The utterance is over, and what is fed next starts another.
        bool is_endpoint;
    };

    static Result<std::unique_ptr<OnlineRecognizer>> create(const ModelFiles& files,
                                                            const RecognizerSettings& settings);
    OnlineRecognizer(const OnlineRecognizer&) = delete;
    OnlineRecognizer& operator=(const OnlineRecognizer&) = delete;
    ~OnlineRecognizer();

    /// Both decode all that can be decoded.
    Result<Hypothesis> feed(std::span<const float> samples);
    Result<Hypothesis> end_input();

private:
    template <class T>
    using Owned = std::unique_ptr<const T, void (*)(const T*)>;

    OnlineRecognizer(const sherpa::Library& library, Owned<sherpa::Recognizer> recognizer);

    Hypothesis decode();

    sherpa::Library library_;
    Owned<sherpa::Recognizer> recognizer_;
    Owned<sherpa::Stream> stream_;
};

} // namespace tarnvel::asr
