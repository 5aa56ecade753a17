// Documents of the document root, and the sending of one file as an
// answer (also used for the API's catalog and data downloads).
//
// Only regular files are sent: a folder, a FIFO or a device gets the 404
// page and is never read. Answers carry an entity tag (the file's
// last-write time in milliseconds), "Cache-Control: max-age=60" and a
// content type chosen by the extension; a request whose If-None-Match is
// byte for byte that tag gets 304 without the file being opened.
//
// Threads: any loop (they read the request and the file system only). The
// file is streamed by the serializer on the connection's loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vovoro/http-response.hh"

namespace tulk::http_PRIV {

// By the text after the last "." of the path, ignoring ASCII case;
// "application/octet-stream" when none is known.
std::string_view content_type(std::string_view path);

// The file of the document root that a GET or HEAD asks for, or the 400
// page (another method, a target not starting with "/" or holding "..").
// An empty root serves nothing (404).
std::unique_ptr<HttpResponse> handle_data_request(const request& req, std::string_view root, std::string_view server);

// The file at path as the answer: 200, 304, 404 (missing or not a regular
// file) or 500 (any other failure to open).
std::unique_ptr<HttpResponse> handle_data_request_impl(const request& req, const std::string& path,
                                                       std::string_view server);

}  // namespace tulk::http_PRIV
