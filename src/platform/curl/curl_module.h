#pragma once

// The HTTPS client as a module (cmake/receiver_modules.cmake): libcurl and the TLS libraries it
// brings are loaded only by a receiver that talks to a relay. The module defines the function
// below; the loader finds it by name. Both include this header, so they cannot disagree on it.

#include "platform/curl/curl_http_client.h"

namespace lecternix {

inline constexpr const char* kCurlHttpModule = "lecternix-http-curl.so";

}  // namespace lecternix

// A client with `options`, owned by the caller. Any thread.
extern "C" lecternix::HttpClient* lecternixMakeCurlHttpClient(
    const lecternix::CurlHttpClientOptions& options);
