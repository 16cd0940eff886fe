/*
 * Saves a recorder's two sides as a stereo WAV file and clears away temporaries that interrupted
 * saves left behind. A save pads the sides to one length, writes header and interleaved samples to
 * a temporary in bounded pieces, and commits it under the call's name. The cleanup recognises its
 * files by that same naming, so the two must change together.
 */
#include "daemon/recording/recording_file.h"

#include "base/log.h"
#include "daemon/db/data_dir.h"
#include "media-core/riff.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::recording"};

using media::append_little_endian;

constexpr uint16_t channels = 2;
constexpr uint16_t bits_per_sample = 16;
constexpr uint16_t frame_bytes = channels * bits_per_sample / 8;
constexpr size_t write_buffer_size = 8192;

std::string wav_header(uint32_t sample_rate, size_t frames) {
    constexpr uint32_t header_after_riff_size = 36;
    constexpr uint32_t format_size = 16;
    constexpr uint16_t format_pcm = 1;
    // Fits 32 bits because the recorder limits its frames: at most 2^32 - 64 bytes of data, and
    // with the 36 added below still 2^32 - 28.
    const auto data_size = static_cast<uint32_t>(frames * frame_bytes);

    std::string header = "RIFF";
    // Counts all that follows this field: 7999 frames give 31996 bytes of data and 32032 here. The
    // integer type of each value sets the width of its field.
    append_little_endian(header, header_after_riff_size + data_size);
    header += "WAVEfmt ";
    append_little_endian(header, format_size);
    append_little_endian(header, format_pcm);
    append_little_endian(header, channels);
    append_little_endian(header, sample_rate);
    append_little_endian(header, sample_rate * frame_bytes);
    append_little_endian(header, frame_bytes);
    append_little_endian(header, bits_per_sample);
    header += "data";
    append_little_endian(header, data_size);
    return header;
}

fs::path recording_name(CallId call) {
    return fmt::format("{}.wav", call);
}

/// Whether a save made the entry as its temporary, for a recording of its own name: a regular file, not a link nor
/// a folder, which may be the user's.
bool is_unfinished_recording(const fs::directory_entry& entry) {
    const auto recording = AtomicFile::temporary_of(entry.path());
    if (!recording) {
        return false;
    }
    const auto call = Uuid::parse(recording->stem().native());
    std::error_code error;
    // Building the name again from the parsed id rejects other extensions and other spellings of
    // the id. The check for a regular file follows links, so links need a check of their own.
    return call && recording->filename() == recording_name(*call) && entry.is_regular_file(error) &&
           !entry.is_symlink(error);
}

/// Takes sides of equal length, and gives the file's size. The file appears whole or not at all: a recording that
/// a crash or a full disk cut off would look like a short call to whoever plays, uploads or lists it.
Result<uint64_t> write_wav(const fs::path& path, uint32_t sample_rate, const RecordedSides& sides) {
    TRY_ASSIGN(AtomicFile file, with_context(AtomicFile::create(path), "creating {}", path));
    std::string buffer = wav_header(sample_rate, sides.local.size());
    auto remote = sides.remote.begin();
    for (const int16_t local : sides.local) {
        // The header shares the first piece: 44 bytes and 2037 frames make 8192. Later pieces hold
        // 2048 frames.
        if (buffer.size() >= write_buffer_size) {
            TRY(with_context(file.write(buffer), "writing {}", path));
            buffer.clear();
        }
        append_little_endian(buffer, static_cast<uint16_t>(local));
        // The remote iterator has no end check of its own and relies on the equal lengths. The
        // cast keeps the bits: -2000 becomes 0xF830.
        append_little_endian(buffer, static_cast<uint16_t>(*remote++));
    }
    TRY(with_context(file.write(buffer), "flushing {}", path));
    // Until this succeeds nothing has changed under the final name, so each earlier return leaves
    // an existing recording as it was.
    TRY(with_context(file.commit(), "flushing {}", path));
    return with_context(file.size(), "statting {}", path);
}

} // namespace

Result<fs::path> recordings_dir() {
    TRY_ASSIGN(const fs::path data, data_dir());
    return data / "recordings";
}

Result<size_t> remove_unfinished_recordings(const fs::path& directory) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    // No recording has been saved yet, which is no failure.
    if (error == std::errc::no_such_file_or_directory) {
        return 0;
    }
    size_t removed = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (!is_unfinished_recording(*entries)) {
            continue;
        }
        if (const auto gone = remove_file(entries->path()); gone) {
            ++removed;
        } else {
            logger.warn("removing an unfinished recording failed", {{"path", entries->path()}, {"err", gone.error()}});
        }
    }
    // A listing that breaks off fails the call, but what was removed before stays removed.
    if (error) {
        return fail(Error(error).context(fmt::format("listing {}", directory)));
    }
    return removed;
}

Result<RecordingArtifact> save_recording(const fs::path& directory, CallRecorder& recorder) {
    // Comes before the recorder is emptied, so that a folder that cannot be made leaves the sound
    // there for another try. After the take, a failed write loses it.
    TRY(with_context(make_private_directories(directory), "creating recordings dir {}", directory));
    RecordedSides sides = recorder.take();
    const size_t frames = std::max(sides.local.size(), sides.remote.size());
    if (frames == 0) {
        return fail("recorder has no samples for call {}", recorder.call_id());
    }
    // Pads the shorter side with silence at its end, as the writer needs equal lengths.
    sides.local.resize(frames);
    sides.remote.resize(frames);

    const fs::path path = directory / recording_name(recorder.call_id());
    RecordingArtifact saved;
    TRY_ASSIGN(saved.size_bytes, write_wav(path, recorder.sample_rate(), sides));
    saved.id = Uuid::random();
    saved.call_id = recorder.call_id();
    saved.file_path = path;
    // Rounds down to whole milliseconds: 7999 frames at 8000 Hz are 999.
    saved.duration_ms = frames * 1000 / recorder.sample_rate();
    saved.sample_rate = recorder.sample_rate();
    saved.channels = channels;
    saved.created_at = utc_now();
    return saved;
}

} // namespace tarnvel::daemon
