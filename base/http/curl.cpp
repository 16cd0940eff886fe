/*
 * Binds libcurl's functions at run time into a table of pointers, and starts the library before
 * the table is handed out. The work runs inside the initialiser of a static, so callers share one
 * result, table or error.
 */
#include "base/http/curl.h"

#include "base/shared_library.h"

namespace tarnvel::http {
namespace {

Result<Curl> open() {
    TRY_ASSIGN(const SharedLibrary library, SharedLibrary::open("libcurl.so.4", "libcurl"));
    // The pointers start null, and the first name that fails to bind ends the function with its
    // error, so a table with gaps is never returned.
    Curl curl{};
    TRY(library.bind(curl.global_init, "curl_global_init"));
    TRY(library.bind(curl.easy_init, "curl_easy_init"));
    TRY(library.bind(curl.easy_cleanup, "curl_easy_cleanup"));
    TRY(library.bind(curl.easy_setopt, "curl_easy_setopt"));
    TRY(library.bind(curl.easy_getinfo, "curl_easy_getinfo"));
    TRY(library.bind(curl.easy_strerror, "curl_easy_strerror"));
    TRY(library.bind(curl.multi_init, "curl_multi_init"));
    TRY(library.bind(curl.multi_cleanup, "curl_multi_cleanup"));
    TRY(library.bind(curl.multi_add_handle, "curl_multi_add_handle"));
    TRY(library.bind(curl.multi_remove_handle, "curl_multi_remove_handle"));
    TRY(library.bind(curl.multi_perform, "curl_multi_perform"));
    TRY(library.bind(curl.multi_info_read, "curl_multi_info_read"));
    TRY(library.bind(curl.multi_poll, "curl_multi_poll"));
    TRY(library.bind(curl.multi_wakeup, "curl_multi_wakeup"));
    TRY(library.bind(curl.multi_strerror, "curl_multi_strerror"));
    TRY(library.bind(curl.slist_append, "curl_slist_append"));
    TRY(library.bind(curl.slist_free_all, "curl_slist_free_all"));
    // Not thread-safe, which the static initialiser that calls this makes safe.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return fail("libcurl could not be started");
    }
    return curl;
}

} // namespace

const Result<Curl>& Curl::load() {
    // Threads that arrive during the first call wait here until it ends; the reference stays valid
    // until statics are destroyed at exit.
    static const Result<Curl> curl = open();
    return curl;
}

} // namespace tarnvel::http
