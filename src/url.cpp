// url.cpp - stream URLs, parsed and resolved by uriparser (RFC 3986), never by string surgery

#include "url.h"

#include "error.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <uriparser/Uri.h>

// range_length: the bytes of a uriparser text range; 0 for an absent one.
static size_t range_length(const UriTextRangeA *range)
{
    if (range->first == nullptr || range->afterLast == nullptr) return 0;
    return (size_t)(range->afterLast - range->first);
}

// range_is: TRUE when the range holds text, matched without regard to case.
static BOOL range_is(const UriTextRangeA *range, const char *text)
{
    const size_t length = range_length(range);
    return length == strlen(text) && strncasecmp(range->first, text, length) == 0;
}

// append: add length bytes of text to dst, size bytes. Returns FALSE when they do not fit.
static BOOL append(char *dst, size_t size, const char *text, size_t length)
{
    const size_t used = strlen(dst);
    if (used + length >= size) return FALSE;
    memcpy(dst + used, text, length);
    dst[used + length] = '\0';
    return TRUE;
}

// take_parts: fill url from the parsed uri and its text. Returns TRUE, or FALSE after
// reporting a scheme other than http and https, a missing host, a bad port or a part too long.
static BOOL take_parts(const UriUriA *uri, const char *text, stream_url_t *url)
{
    const BOOL secure = range_is(&uri->scheme, "https");
    if (!secure && !range_is(&uri->scheme, "http")) {
        scream(MSG_ERROR, "not an http:// or https:// URL: %s\n", text);
        return FALSE;
    }
    const size_t host_length = range_length(&uri->hostText);
    if (host_length == 0 || host_length >= sizeof url->host) {
        scream(MSG_ERROR, "no host in the URL: %s\n", text);
        return FALSE;
    }
    memset(url, 0, sizeof *url);
    (void)snprintf(url->host, sizeof url->host, "%.*s", (int)host_length, uri->hostText.first);

    url->secure = secure;
    const int default_port = secure ? HTTPS_DEFAULT_PORT : HTTP_DEFAULT_PORT;
    url->port = default_port;
    const size_t port_length = range_length(&uri->portText);
    if (port_length > 0) {
        char digits[8] = "";
        long port = -1;
        if (port_length < sizeof digits) memcpy(digits, uri->portText.first, port_length);
        if (port_length >= sizeof digits || !whole_number(digits, 1, 65535, &port)) {
            scream(MSG_ERROR, "bad port in the URL: %s\n", text);
            return FALSE;
        }
        url->port = (int)port;
    }
    const BOOL literal = uri->hostData.ip6 != nullptr || uri->hostData.ipFuture.first != nullptr;
    (void)snprintf(url->authority, sizeof url->authority, literal ? "[%s]" : "%s", url->host);
    if (url->port != default_port) {
        char port_text[8];
        (void)snprintf(port_text, sizeof port_text, ":%d", url->port);
        (void)append(url->authority, sizeof url->authority, port_text, strlen(port_text));
    }

    BOOL fits = TRUE;
    for (const UriPathSegmentA *segment = uri->pathHead; segment != nullptr;
         segment = segment->next) {
        fits = fits && append(url->target, sizeof url->target, "/", 1) &&
               append(url->target, sizeof url->target, segment->text.first,
                      range_length(&segment->text));
    }
    if (url->target[0] == '\0') fits = fits && append(url->target, sizeof url->target, "/", 1);
    if (uri->query.first != nullptr) {
        fits = fits && append(url->target, sizeof url->target, "?", 1) &&
               append(url->target, sizeof url->target, uri->query.first, range_length(&uri->query));
    }
    if (!fits || snprintf(url->text, sizeof url->text, "%s", text) >= (int)sizeof url->text) {
        scream(MSG_ERROR, "URL too long: %s\n", text);
        return FALSE;
    }
    return TRUE;
}

// parse_stream_url: the absolute http or https URL text into url. Returns TRUE, or FALSE after
// reporting why it cannot be used.
BOOL parse_stream_url(const char *text, stream_url_t *url)
{
    UriUriA uri;
    const char *error_at = nullptr;
    if (uriParseSingleUriA(&uri, text, &error_at) != URI_SUCCESS) {
        scream(MSG_ERROR, "not a valid URL: %s\n", text);
        return FALSE;
    }
    const BOOL ok = take_parts(&uri, text, url);
    uriFreeUriMembersA(&uri);
    return ok;
}

// resolve_reference: the reference (absolute or relative, as a Location gives it) resolved
// against base per RFC 3986 section 5.2, into url. Returns TRUE, or FALSE after reporting.
BOOL resolve_reference(const stream_url_t *base, const char *reference, stream_url_t *url)
{
    UriUriA base_uri, relative, resolved;
    const char *error_at = nullptr;
    if (uriParseSingleUriA(&base_uri, base->text, &error_at) != URI_SUCCESS) {
        scream(MSG_ERROR, "not a valid URL: %s\n", base->text);
        return FALSE;
    }
    if (uriParseSingleUriA(&relative, reference, &error_at) != URI_SUCCESS) {
        uriFreeUriMembersA(&base_uri);
        scream(MSG_ERROR, "not a valid URL: %s\n", reference);
        return FALSE;
    }
    BOOL ok = uriAddBaseUriA(&resolved, &relative, &base_uri) == URI_SUCCESS;
    char text[sizeof url->text];
    int needed = 0;
    if (ok) {
        // uriparser writes a parsed IPv6 address out in full; passed on as the text it came
        // in, between brackets, the literal stays as written.
        UriUriA shown = resolved;
        if (shown.hostData.ip6 != nullptr) {
            shown.hostData.ip6 = nullptr;
            shown.hostData.ipFuture = shown.hostText;
        }
        ok = uriToStringCharsRequiredA(&shown, &needed) == URI_SUCCESS &&
             needed < (int)sizeof text &&
             uriToStringA(text, &shown, (int)sizeof text, nullptr) == URI_SUCCESS;
        uriFreeUriMembersA(&resolved);
    }
    uriFreeUriMembersA(&relative);
    uriFreeUriMembersA(&base_uri);
    if (!ok) {
        scream(MSG_ERROR, "cannot resolve %s against %s\n", reference, base->text);
        return FALSE;
    }
    return parse_stream_url(text, url);
}

// classic_url: the -h/-p form as a stream_url_t: that host and port, the fixed request.
void classic_url(const char *host, int port, stream_url_t *url)
{
    memset(url, 0, sizeof *url);
    url->classic = TRUE;
    (void)snprintf(url->host, sizeof url->host, "%s", host);
    url->port = port;
    (void)snprintf(url->target, sizeof url->target, "/");
}

// url_as_text: into text, size bytes, url as it would be given again: the text of a URL, or
// "http://host:port/" for the classic form, an IPv6 address between brackets. Cut to fit.
void url_as_text(const stream_url_t *url, char *text, size_t size)
{
    if (!url->classic) {
        (void)snprintf(text, size, "%s", url->text);
        return;
    }
    const BOOL literal = strchr(url->host, ':') != nullptr;
    (void)snprintf(text, size, literal ? "http://[%s]:%d/" : "http://%s:%d/", url->host, url->port);
}
