/*
 * Feeds audio to an OnlineRecognizer and turns the texts it hears into Partial and Final events.
 * push_audio and finish_session both end in report, which compares each text with the last one and
 * reckons times from the count of samples.
 */
#include "asr/session.h"

#include "asr/backends/sherpa_onnx.h"

namespace tarnvel::asr {

RecognizerSession::RecognizerSession(std::unique_ptr<OnlineRecognizer> recognizer)
    : recognizer_(std::move(recognizer)) {}
RecognizerSession::RecognizerSession(RecognizerSession&&) noexcept = default;
RecognizerSession::~RecognizerSession() = default;

AsrResult<RecognizerSession> RecognizerSession::open_recognizer(const RecognizerSettings& settings) {
    TRY_ASSIGN(const ModelFiles files, resolve_model_files(settings.model, settings.model_dir, settings.stop));
    TRY_ASSIGN(auto recognizer, or_backend_error(OnlineRecognizer::create(files, settings)));
    return RecognizerSession(std::move(recognizer));
}

AsrResult<TranscriptEvents> RecognizerSession::push_audio(std::span<const float> samples) {
    if (finished_) {
        return fail(AsrError{AsrError::Kind::SessionFinished});
    }
    // Counted before decoding, so that the event times include this chunk.
    samples_fed_ += samples.size();
    TRY_ASSIGN(auto heard, or_backend_error(recognizer_->feed(samples)));
    return report(std::move(heard.text), heard.is_endpoint);
}

AsrResult<TranscriptEvents> RecognizerSession::finish_session() {
    // The flag is set before end_input runs, so a failure there still finishes the session.
    if (std::exchange(finished_, true)) {
        return fail(AsrError{AsrError::Kind::SessionFinished});
    }
    TRY_ASSIGN(auto heard, or_backend_error(recognizer_->end_input()));
    return report(std::move(heard.text), true);
}

TranscriptEvents RecognizerSession::report(std::string text, bool closes_utterance) {
    // Reckoned from the total, so rounding does not add up: 19520 samples at 16000 give 1220 ms.
    const uint64_t now_ms = samples_fed_ * 1000 / sample_rate;
    TranscriptEvents events;
    if (!text.empty() && text != last_text_) {
        last_text_ = std::move(text);
        events.emplace_back(Partial{last_text_, now_ms});
    }
    if (closes_utterance) {
        // Final takes the last text that was not empty. Emptying last_text_ lets the next
        // utterance report the same words again.
        if (!last_text_.empty()) {
            events.emplace_back(Final{std::exchange(last_text_, {}), segment_start_ms_, now_ms});
        }
        segment_start_ms_ = now_ms;
    }
    return events;
}

} // namespace tarnvel::asr
