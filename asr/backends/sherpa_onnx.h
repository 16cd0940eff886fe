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

    /// Both decode all that can be decoded.
    Result<Hypothesis> feed(std::span<const float> samples);
    Result<Hypothesis> end_input();

private:
    template <class T>
    using Owned = std::unique_ptr<const T, void (*)(const T*)>;
    /// Wherever a recogniser ends, even on the way out of a failed load, no other is being made.
    struct EndRecognizer {
        void operator()(const sherpa::Recognizer* recognizer) const;
        void (*destroy)(const sherpa::Recognizer*);
    };
    using OwnedRecognizer = std::unique_ptr<const sherpa::Recognizer, EndRecognizer>;

    OnlineRecognizer(const sherpa::Library& library, OwnedRecognizer recognizer);

    Hypothesis decode();

    sherpa::Library library_;
    OwnedRecognizer recognizer_;
    Owned<sherpa::Stream> stream_;
};

} // namespace tarnvel::asr
