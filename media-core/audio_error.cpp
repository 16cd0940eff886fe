/*
 * Picks the log form by the category of the error's code; an error without a code has an empty
 * category and takes the `Audio` form.
 */
#include "media-core/audio_error.h"

#include "base/describe.h"

namespace tarnvel::media {

std::string AudioError::diagnostic() const {
    const std::error_code code = error.code();
    const std::string_view category = code ? code.category().name() : "";
    if (category == "system" || category == "generic") {
        return fmt::format("Io({})", tarnvel::diagnostic(code));
    }
    return fmt::format("Audio({})", tarnvel::diagnostic(error.chain()));
}

} // namespace tarnvel::media
