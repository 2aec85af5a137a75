// The application scheme: requests of velmora://app/... are answered by the host from the
// embedded assets, with their headers.
#include <string>

#include "shell/gtk/backend_gtk.hpp"

namespace velmora::shell::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    Owned<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, code, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto response = static_cast<GtkBackend*>(data)->host().app_request(uri == nullptr ? "" : uri,
                                                                       webkit_uri_scheme_request_get_path(request));
    if (!response) {
        finish_with_error(request, uri != nullptr && is_app_url(uri) ? G_IO_ERROR_FAILED : G_IO_ERROR_NOT_FOUND,
                          response.error().text);
        return;
    }
    const gsize size = response->body.size();
    Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(response->body.data(), size));
    Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    Owned<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response->status), nullptr);
    // Content-Type goes into the headers: setting headers replaces what set_content_type set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!response->content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

void register_app_scheme(GtkBackend& backend) {
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(backend.context(), scheme.c_str(), on_app_request, &backend, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(backend.context());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velmora::shell::gtk
