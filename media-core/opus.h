#pragma once

#include "base/error.h"
#include "media-core/audio.h"

#include <memory>

struct OpusEncoder;
struct OpusDecoder;

/// Opus in one configuration: wideband mono voice over a lossy network. Each operation appends to its output and
/// gives the count it appended; one that fails appends nothing and leaves the coder usable.
namespace tarnvel::media {

inline constexpr uint32_t opus_sample_rate = 16'000;
inline constexpr size_t opus_frame_samples = opus_sample_rate / frames_per_second;

class OpusEncoder {
public:
    static Result<OpusEncoder> create();

    /// Takes exactly one 20 ms frame. Its packet also carries a coarse copy of the frame before.
    Result<size_t> encode_frame(std::span<const int16_t> samples, std::vector<uint8_t>& output);

private:
    struct Destroy {
        void operator()(::OpusEncoder* state) const;
    };

    OpusEncoder() = default;

    std::unique_ptr<::OpusEncoder, Destroy> state_;
};

class OpusDecoder {
public:
    static Result<OpusDecoder> create();

    Result<size_t> decode(std::span<const uint8_t> packet, std::vector<int16_t>& output);
    /// Recovers the frame that was lost just before this packet from the packet's in-band copy (RFC 6716 section
    /// 2.1.7), taking it to be as long as the packet.
    Result<size_t> decode_fec(std::span<const uint8_t> packet, std::vector<int16_t>& output);
    /// Conceals one missing 20 ms frame.
    Result<size_t> decode_plc(std::vector<int16_t>& output);

private:
    struct Destroy {
        void operator()(::OpusDecoder* state) const;
    };

    OpusDecoder() = default;

    Result<size_t> run(std::string_view operation, std::span<const uint8_t> packet, size_t room, bool fec,
                       std::vector<int16_t>& output);

    std::unique_ptr<::OpusDecoder, Destroy> state_;
};

} // namespace tarnvel::media
