#pragma once

#include "asr/model.h"

#include <map>

/// A real streaming model of 1 KB that hears tones as words; tiny_model/generate.py makes it.
namespace tarnvel::testing {

/// The tones' frequencies. The model says "low", "mid" and "high", but never one word twice in a row.
inline constexpr int low = 500;
inline constexpr int mid = 1000;
inline constexpr int high = 2000;
inline constexpr int silence = 0;

/// The model's files by the names that a transducer's description gives them.
std::map<std::string, std::string> tiny_model_files(const asr::AsrModelSpec& model);
void install_tiny_model(const asr::AsrModelSpec& model, const fs::path& dir);

/// Each tone for 300 ms, and each silence for 1200 ms, which ends an utterance.
std::vector<float> speech(std::initializer_list<int> tones, uint32_t sample_rate);

} // namespace tarnvel::testing
