/*
 * Gives tests a sound card run by a script, whose verbs start and stop it, play a file and record
 * one. The processes share one directory for their sound files, logs and configuration.
 */
#include "daemon/audio_io/testing/sound_card.h"

#include "base/testing/expect.h"
#include "media-core/testing/tone.h"

#include <cstring>

namespace tarnvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t wav_header_size = 44;

// Throws the log's text, which says more than an exit code.
void expect_success(Process& process, const fs::path& log) {
    if (process.wait() != 0) {
        throw std::runtime_error(must(read_file(log)));
    }
}

} // namespace

SoundCard::SoundCard() {
    expect_success(server_.emplace(command("start"), dir_ / "start.log"), dir_ / "start.log");
}

void SoundCard::configure(std::string_view text) const {
    const fs::path path = dir_ / "asound.conf";
    must(write_file_atomically(path, fmt::format("{}{}\n", must(read_file(path)), text)));
}

void SoundCard::hum(int hertz) {
    // The old player goes first, because its sound file is written anew.
    speaking_.reset();
    // One second plus 59 repeats makes a minute. A whole number of hertz fits a second exactly, so
    // the repeats join without a click.
    Process sox({"sox", "-n", "-r", "48000", "-b", "16", dir_ / "hum.wav", "synth", "1", "sine", std::to_string(hertz),
                 "vol", "0.5", "repeat", "59"},
                dir_ / "sox.log");
    expect_success(sox, dir_ / "sox.log");
    speaking_.emplace(command("say", dir_ / "hum.wav"), dir_ / "say.log");
}

void SoundCard::listen() {
    listening_.reset();
    // Emptying the file first keeps an earlier recording from ending the wait below.
    listening_.emplace(command("listen", dir_.write("heard.wav", "")), dir_ / "listen.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (heard().empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("nothing was recorded: " + must(read_file(dir_ / "listen.log")));
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<float> SoundCard::heard() const {
    const std::string file = must(read_file(dir_ / "heard.wav"));
    // At least one whole sample must follow the header: 45 bytes give nothing, 46 give one sample.
    // A half-written last sample is left out by the division.
    if (file.size() <= wav_header_size + 1) {
        return {};
    }
    std::vector<int16_t> samples((file.size() - wav_header_size) / sizeof(int16_t));
    std::memcpy(samples.data(), &file[wav_header_size], samples.size() * sizeof(int16_t));
    return as_float(samples);
}

void SoundCard::unplug() {
    speaking_.reset();
    listening_.reset();
    // Makes a second call do nothing.
    if (server_) {
        Process(command("stop"), dir_ / "stop.log").wait();
        server_.reset();
    }
}

std::vector<std::string> SoundCard::command(const std::string& verb, const fs::path& file) const {
    return {SOUND_CARD_SCRIPT, verb, dir_.path(), file};
}

} // namespace tarnvel::testing
