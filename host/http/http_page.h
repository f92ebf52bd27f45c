/*
 * The live page, built into the binary from host/http/live_page.html (one
 * file with its CSS and JS inline, as a site may have no internet). Its
 * bytes are made at configure time (host/http/CMakeLists.txt).
 */
#ifndef TARQ_HOST_HTTP_PAGE_H
#define TARQ_HOST_HTTP_PAGE_H

#include <string_view>

namespace tarq::http {

std::string_view live_page();

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_PAGE_H */
