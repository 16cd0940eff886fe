/*
 * Picks the metadata out of a serialised ONNX model without parsing the rest. fields_of() lists
 * where the length-delimited fields of one message lie, first for the whole stream and then for
 * each metadata entry, and text_of() goes back for the contents that are wanted. They share the
 * stream's read position, so each seeks before it reads.
 */
#include "asr/backends/onnx_metadata.h"

namespace tarnvel::asr {
namespace {

// The wire types of Protocol Buffers that a ModelProto uses, and field numbers of onnx.proto.
constexpr uint64_t varint_type = 0;
constexpr uint64_t length_delimited_type = 2;
constexpr uint64_t metadata_props_field = 14;
constexpr uint64_t entry_key_field = 1;
constexpr uint64_t entry_value_field = 2;

/// A length-delimited field, by where its content lies.
struct Field {
    uint64_t number;
    std::streamoff begin;
    std::streamoff end;
};

std::unexpected<Error> malformed() {
    return fail("not a whole ONNX model");
}

Result<uint64_t> read_varint(std::istream& input) {
    uint64_t value = 0;
    // Seven bits a byte, lowest first, up to a byte without its top bit: 0xAC 0x02 gives 44 + (2
    // << 7) = 300. The shift allows ten bytes at most; a longer number, or the end of the stream,
    // is malformed.
    for (int shift = 0; shift < 64; shift += 7) {
        const int byte = input.get();
        if (!input) {
            break;
        }
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return malformed();
}

Result<std::vector<Field>> fields_of(std::istream& input, const Field& message) {
    std::vector<Field> fields;
    for (std::streamoff at = message.begin; at < message.end;) {
        input.seekg(at);
        TRY_ASSIGN(const uint64_t tag, read_varint(input));
        // The length of the content in a length-delimited field. In a varint field it is the value
        // itself, which is dropped.
        TRY_ASSIGN(const uint64_t value, read_varint(input));
        at = input.tellg();
        // The low three bits of a tag are the wire type and the rest is the field number: 0x72 is
        // type 2, field 14. The length is unsigned, while what remains of the message is signed
        // and can be negative once the varints have run past its end, hence cmp_less_equal.
        if ((tag & 7) == length_delimited_type && std::cmp_less_equal(value, message.end - at)) {
            fields.push_back({tag >> 3, at, at + static_cast<std::streamoff>(value)});
            at = fields.back().end;
        } else if ((tag & 7) != varint_type || tag == 0) {
            return malformed();
        }
    }
    return fields;
}

std::string text_of(std::istream& input, const std::vector<Field>& fields, uint64_t number) {
    std::string text;
    for (const Field& field : fields) {
        // The last of several fields with this number wins, and none leaves the text empty.
        if (field.number == number) {
            text.resize(field.end - field.begin);
            input.seekg(field.begin).read(text.data(), std::ssize(text));
        }
    }
    return text;
}

} // namespace

Result<OnnxMetadata> read_onnx_metadata(std::istream& model) {
    TRY_ASSIGN(const auto fields, fields_of(model, {.begin = 0, .end = model.seekg(0, std::ios::end).tellg()}));
    OnnxMetadata metadata;
    for (const Field& field : fields) {
        if (field.number == metadata_props_field) {
            TRY_ASSIGN(const auto entry, fields_of(model, field));
            metadata.insert_or_assign(text_of(model, entry, entry_key_field), text_of(model, entry, entry_value_field));
        }
    }
    return metadata;
}

} // namespace tarnvel::asr
