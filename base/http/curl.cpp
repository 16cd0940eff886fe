#include "base/http/curl.h"

#include <dlfcn.h>

namespace tarnvel::http {
namespace {

template <class Function>
Result<> bind(void* handle, Function*& function, std::string_view name) {
    const std::string symbol = fmt::format("curl_{}", name);
    function = reinterpret_cast<Function*>(::dlsym(handle, symbol.c_str()));
    if (!function) {
        const char* const reason = ::dlerror();
        return fail("cannot load libcurl: {}", reason ? reason : fmt::format("{} is null", symbol));
    }
    return {};
}

Result<Curl> open() {
    // Never closed, since it keeps state for the whole process.
    void* const handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return fail("cannot load libcurl: {}", ::dlerror());
    }
    Curl curl{};
    TRY(bind(handle, curl.global_init, "global_init"));
    TRY(bind(handle, curl.easy_init, "easy_init"));
    TRY(bind(handle, curl.easy_cleanup, "easy_cleanup"));
    TRY(bind(handle, curl.easy_setopt, "easy_setopt"));
    TRY(bind(handle, curl.easy_getinfo, "easy_getinfo"));
    TRY(bind(handle, curl.easy_strerror, "easy_strerror"));
    TRY(bind(handle, curl.multi_init, "multi_init"));
    TRY(bind(handle, curl.multi_cleanup, "multi_cleanup"));
    TRY(bind(handle, curl.multi_add_handle, "multi_add_handle"));
    TRY(bind(handle, curl.multi_remove_handle, "multi_remove_handle"));
    TRY(bind(handle, curl.multi_perform, "multi_perform"));
    TRY(bind(handle, curl.multi_info_read, "multi_info_read"));
    TRY(bind(handle, curl.multi_poll, "multi_poll"));
    TRY(bind(handle, curl.multi_wakeup, "multi_wakeup"));
    TRY(bind(handle, curl.multi_strerror, "multi_strerror"));
    TRY(bind(handle, curl.slist_append, "slist_append"));
    TRY(bind(handle, curl.slist_free_all, "slist_free_all"));
    // Not thread-safe, which the static initialiser that calls this makes safe.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return fail("libcurl could not be started");
    }
    return curl;
}

} // namespace

const Result<Curl>& Curl::load() {
    static const Result<Curl> curl = open();
    return curl;
}

} // namespace tarnvel::http
