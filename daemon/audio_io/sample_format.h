#pragma once

#include "base/describe.h"

#include <span>

namespace tarnvel::daemon {

/// How a sound device stores a sample, in the machine's byte order.
BOOST_DEFINE_ENUM_CLASS(SampleFormat, I8, I16, I32, U8, U16, U32, F32, F64)

/// F32, I16 and U16: the formats that the conversions below take.
bool is_convertible(SampleFormat format);

/// Appends every sample of a device's buffer.
void append_from_device(SampleFormat format, std::span<const std::byte> buffer, std::vector<float>& samples);
/// Appends each mono sample in [-1, 1] to a device's buffer, once for each channel.
void append_for_device(SampleFormat format, std::span<const float> mono, size_t channels,
                       std::vector<std::byte>& buffer);

} // namespace tarnvel::daemon
