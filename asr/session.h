#pragma once

#include "asr/recognizer_settings.h"
#include "base/describe.h"

#include <memory>
#include <variant>

namespace tarnvel::asr {

/// The text of the current utterance has changed. Times are milliseconds of audio fed to the session.
struct Partial {
    std::string text;
    uint64_t end_ms;
};
BOOST_DESCRIBE_STRUCT(Partial, (), (text, end_ms))

/// An utterance that had text is over. It starts where the one before it, with or without text, ended.
struct Final {
    std::string text;
    uint64_t start_ms;
    uint64_t end_ms;
};
BOOST_DESCRIBE_STRUCT(Final, (), (text, start_ms, end_ms))

using TranscriptEvent = std::variant<Partial, Final>;
using TranscriptEvents = std::vector<TranscriptEvent>;

class OnlineRecognizer;

/// Turns one stream of mono audio into transcripts. It belongs to one thread, which every call blocks.
class RecognizerSession {
public:
    /// Loads the speech library and the model, which takes seconds.
    static AsrResult<RecognizerSession> open_recognizer(const RecognizerSettings& settings);

    RecognizerSession(RecognizerSession&&) noexcept;
    ~RecognizerSession();

    /// Takes samples in [-1, 1] at `sample_rate`.
    AsrResult<TranscriptEvents> push_audio(std::span<const float> samples);
    /// Ends the input and closes the last utterance. After it, both calls fail with `SessionFinished`.
    AsrResult<TranscriptEvents> finish_session();

private:
    explicit RecognizerSession(std::unique_ptr<OnlineRecognizer> recognizer);

    TranscriptEvents report(std::string text, bool closes_utterance);

    std::unique_ptr<OnlineRecognizer> recognizer_;
    std::string last_text_;
    uint64_t samples_fed_ = 0;
    uint64_t segment_start_ms_ = 0;
    bool finished_ = false;
};

} // namespace tarnvel::asr
