/*
 * Answers each request for the page scheme from the packaged files. A request passes through
 * address check, path lookup and decompression, and a failure at any of these ends it with the
 * same not-found error. Only then are the headers and the body stream built and handed to WebKit.
 * The application context is shared by all requests through a plain pointer.
 */
#include "webview/page_scheme.hpp"

#include <libsoup/soup.h>

#include "asset_cache/asset_origin.hpp"
#include "asset_cache/url_parts.hpp"

namespace velmora::desktop {

namespace {

void finishNotFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void servePage(WebKitURISchemeRequest* request, gpointer data) {
  const auto* app = static_cast<const AppContext*>(data);
  auto url = parseUrl(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host != kAssetHost) return finishNotFound(request);

  const PackagedFile* file = resolveRequestPath(*app->files, percentDecode(url->path));
  if (!file) return finishNotFound(request);
  auto bytes = decompress(*file);
  if (!bytes) return finishNotFound(request);

  auto headers = responseHeadersFor(*app, *file);

  gsize size = bytes->size();
  // Copies the data, since WebKit may read the stream after this function has returned and the
  // decompressed buffer is gone.
  GBytes* body = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, headers["Content-Type"].c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Replacing rather than appending keeps a single value for each name.
  for (const auto& [name, value] : headers) soup_message_headers_replace(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void registerPageScheme(WebKitWebContext* context, const AppContext& app) {
  // The context is borrowed, with no destroy callback, so it must outlive the web context's use of
  // the scheme.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, servePage, const_cast<AppContext*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace velmora::desktop
