/*
 * Puts the tiny model's files under the names that a spec gives them, in a map or a folder, and
 * makes test audio of sine tones.
 */
#include "asr/testing/tiny_model.h"

#include "base/testing/expect.h"

#include <cmath>
#include <numbers>

namespace tarnvel::testing {

// The spec must have a joiner; a paraformer's fails here.
std::map<std::string, std::string> tiny_model_files(const asr::AsrModelSpec& model) {
    const auto content = [](const char* name) { return must(read_file(fs::path(TINY_MODEL_DIR) / name)); };
    return {{model.encoder, content("encoder.onnx")},
            {model.decoder, content("decoder.onnx")},
            {must(model.joiner), content("joiner.onnx")},
            {model.tokens, content("tokens.txt")}};
}

void install_tiny_model(const asr::AsrModelSpec& model, const fs::path& dir) {
    must(make_directories(dir));
    for (const auto& [name, content] : tiny_model_files(model)) {
        must(write_file_atomically(dir / name, content));
    }
}

std::vector<float> speech(std::initializer_list<int> tones, uint32_t sample_rate) {
    std::vector<float> samples;
    for (const int hertz : tones) {
        // At 16000 Hz a tone is 4800 samples and a silence 19200. A silence runs through the same
        // sine, which is 0 for 0 Hz.
        const uint32_t count = sample_rate * (hertz == silence ? 1200 : 300) / 1000;
        for (uint32_t i = 0; i < count; ++i) {
            samples.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hertz * i / sample_rate)));
        }
    }
    return samples;
}

} // namespace tarnvel::testing
