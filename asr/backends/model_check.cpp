/*
 * Refuses a set of model files that lacks what the speech library needs, before the library sees
 * it. check_model() tells the family by whether there is a joiner, then has the encoder, and for a
 * transducer the decoder too, read for its metadata and compared with a list of keys. The tokens
 * file is read as text and judged line by line. The first failure ends the check, and about()
 * names the file concerned in the error.
 */
#include "asr/backends/model_check.h"

#include "asr/backends/onnx_metadata.h"
#include "base/text.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace tarnvel::asr {
namespace {

// The metadata that the library insists on, as keys between blanks.
constexpr std::string_view paraformer_encoder_keys = "vocab_size lfr_window_size lfr_window_shift encoder_output_size "
                                                     "decoder_num_blocks decoder_kernel_size neg_mean inv_stddev";
constexpr std::string_view transducer_encoder_keys = "model_type T decode_chunk_len";
constexpr std::string_view transducer_decoder_keys = "vocab_size context_size";
// Keys wanted on top of transducer_encoder_keys, chosen by the value of model_type. A literal that
// goes on in the next line must end in a blank, or the last key of one line and the first of the
// next would fuse into one.
constexpr std::pair<std::string_view, std::string_view> keys_by_transducer_type[] = {
    {"conformer", "num_encoder_layers left_context encoder_dim pad_length cnn_module_kernel"},
    {"ebranchformer", "num_hidden_layers hidden_size intermediate_size csgu_kernel_size merge_conv_kernel "
                      "left_context_len num_heads head_dim"},
    {"lstm", "num_encoder_layers rnn_hidden_size d_model"},
    {"zipformer", "encoder_dims attention_dims num_encoder_layers cnn_module_kernels left_context_len"},
    {"zipformer2", "encoder_dims query_head_dims value_head_dims num_heads num_encoder_layers cnn_module_kernels "
                   "left_context_len"},
};

Result<OnnxMetadata> metadata_of(const fs::path& network) {
    std::ifstream file(network, std::ios::binary);
    if (!file) {
        return fail(os_error());
    }
    return read_onnx_metadata(file);
}

Result<> require(const OnnxMetadata& metadata, std::string_view keys) {
    for (const std::string_view key : split(keys, ' ')) {
        // An empty value counts as lacking. That covers an entry stored without a value as well,
        // since read_onnx_metadata() gives it as an empty string.
        if (const auto entry = metadata.find(key); entry == metadata.end() || entry->second.empty()) {
            return fail("not a streaming model of this family: its metadata lacks {}", key);
        }
    }
    return {};
}

Result<> check_network(const fs::path& network, std::string_view keys) {
    TRY_ASSIGN(const auto metadata, metadata_of(network));
    return require(metadata, keys);
}

Result<> check_transducer_encoder(const fs::path& encoder) {
    TRY_ASSIGN(const auto metadata, metadata_of(encoder));
    // Comes first, so that at() below finds model_type, as it would throw otherwise.
    TRY(require(metadata, transducer_encoder_keys));
    const std::string& model_type = metadata.at("model_type");
    for (const auto& [type, keys] : keys_by_transducer_type) {
        if (type == model_type) {
            return require(metadata, keys);
        }
    }
    return fail("unknown model type {}", escape_controls(model_type));
}

/// A symbol and its number. Where the symbol is itself a blank, only the number is left.
bool is_token_line(std::string_view line) {
    // Splitting at whitespace also drops a carriage return at the end of the line. "hello 5"
    // passes as two words, "5" as one and a blank line as none, while "a b 5" fails for its three
    // words and "hello" because its last word is no number.
    std::istringstream stream{std::string(line)};
    const std::vector<std::string> words(std::istream_iterator<std::string>(stream), {});
    return words.empty() || (words.size() <= 2 && parse_integer<int32_t>(words.back()));
}

Result<> check_tokens(const fs::path& tokens) {
    TRY_ASSIGN(const std::string text, read_file(tokens));
    // Blank lines pass is_token_line(), so a file of nothing else would get through the loop
    // below.
    if (trim(text).empty()) {
        return fail("the file is empty");
    }
    for (size_t number = 1; const std::string_view line : split(text, '\n')) {
        if (!is_token_line(line)) {
            return fail("line {} is not a symbol and a number", number);
        }
        ++number;
    }
    return {};
}

Result<> about(const fs::path& file, Result<> result) {
    return with_context(std::move(result), "unusable model file {}", file);
}

} // namespace

Result<> check_model(const ModelFiles& files) {
    if (files.joiner) {
        TRY(about(files.encoder, check_transducer_encoder(files.encoder)));
        TRY(about(files.decoder, check_network(files.decoder, transducer_decoder_keys)));
    } else {
        TRY(about(files.encoder, check_network(files.encoder, paraformer_encoder_keys)));
    }
    return about(files.tokens, check_tokens(files.tokens));
}

} // namespace tarnvel::asr
