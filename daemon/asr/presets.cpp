/*
 * Maps each speech preset to its model repository, the files needed from it and their approximate
 * size. The two helpers cover the two model families, which differ in file naming and in whether
 * there is a joiner.
 */
#include "daemon/asr/presets.h"

namespace tarnvel::daemon {
namespace {

constexpr auto tokens = "tokens.txt";

// The checkpoint is part of each model file's name: "epoch-99-avg-1" gives
// "encoder-epoch-99-avg-1.int8.onnx". The decoder is the one file without "int8".
asr::AsrModelSpec transducer(std::string repo_id, std::string_view checkpoint, uint64_t approx_bytes) {
    return {.repo_id = std::move(repo_id),
            .encoder = fmt::format("encoder-{}.int8.onnx", checkpoint),
            .decoder = fmt::format("decoder-{}.onnx", checkpoint),
            .joiner = fmt::format("joiner-{}.int8.onnx", checkpoint),
            .tokens = tokens,
            .approx_bytes = approx_bytes};
}

asr::AsrModelSpec paraformer(std::string repo_id, uint64_t approx_bytes) {
    return {.repo_id = std::move(repo_id),
            .encoder = "encoder.int8.onnx",
            .decoder = "decoder.int8.onnx",
            .tokens = tokens,
            .approx_bytes = approx_bytes};
}

} // namespace

asr::AsrModelSpec model_spec_for(AsrPreset preset, std::string_view model_owner) {
    const auto repo = [&](std::string_view name) {
        return fmt::format("{}/sherpa-onnx-streaming-{}", model_owner, name);
    };
    switch (preset) {
    case AsrPreset::BilingualZhEn:
        return transducer(repo("zipformer-bilingual-zh-en-2023-02-20"), "epoch-99-avg-1", 85'000'000);
    case AsrPreset::En:
        return transducer(repo("zipformer-en-2023-06-26"), "epoch-99-avg-1-chunk-16-left-128", 110'000'000);
    case AsrPreset::Zh:
        return paraformer(repo("paraformer-zh"), 75'000'000);
    case AsrPreset::ParaformerZhEn:
        return paraformer(repo("paraformer-bilingual-zh-en"), 70'000'000);
    }
    // Every preset needs a case above, since getting here is undefined behaviour.
    std::unreachable();
}

} // namespace tarnvel::daemon
