// The HTTPS client's module entry (platform/curl/curl_module.h).
#include "platform/curl/curl_module.h"

extern "C" lecternix::HttpClient* lecternixMakeCurlHttpClient(
    const lecternix::CurlHttpClientOptions& options) {
    return new lecternix::CurlHttpClient(options);
}
