#pragma once

#include <cstdint>
#include <span>
#include <vector>

/// ITU-T G.711: one byte for each 16-bit sample.
namespace tarnvel::media {

enum class G711Law { Mu, A };

inline constexpr uint32_t g711_sample_rate = 8000;

/// Both append.
void g711_encode(G711Law law, std::span<const int16_t> samples, std::vector<uint8_t>& output);
void g711_decode(G711Law law, std::span<const uint8_t> bytes, std::vector<int16_t>& output);

} // namespace tarnvel::media
