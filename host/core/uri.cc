/*
 * URIs: http and https URLs parsed with uriparser into a reference-counted
 * record of tracked texts (host, port, path).
 *
 * uriparser checks the whole text against RFC 3986; this file only keeps what
 * an http URL needs and refuses the rest. Safe on any thread: a parse shares
 * nothing, and a parsed URI never changes.
 */
#include "tarq/uri.h"

#include <strings.h>
#include <uriparser/Uri.h>

#include <cstring>
#include <string>

#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

struct tarq_uri {
	char *host;
	char *port; /* NULL when the URL has none */
	char *path;
};

namespace {

/* Frees the parser's list on every path out of a parse. */
class ParsedUri {
public:
	ParsedUri() = default;
	~ParsedUri() { uriFreeUriMembersA(&uri_); }
	ParsedUri(const ParsedUri &) = delete;
	ParsedUri &operator=(const ParsedUri &) = delete;

	UriUriA *get() { return &uri_; }

private:
	UriUriA uri_{};
};

std::string text_of(const UriTextRangeA &range)
{
	if (range.first == nullptr || range.afterLast == nullptr) {
		return {};
	}
	return std::string(range.first, static_cast<size_t>(range.afterLast - range.first));
}

void uri_destructor(void *obj)
{
	auto *uri = static_cast<tarq_uri *>(obj);
	tarq_free(uri->host);
	tarq_free(uri->port);
	tarq_free(uri->path);
}

} // namespace

tarq_uri *tarq_uri_parse_http(const char *text)
{
	if (text == nullptr) {
		return nullptr;
	}
	ParsedUri parsed;
	const char *error_pos = nullptr;
	if (uriParseSingleUriA(parsed.get(), text, &error_pos) != URI_SUCCESS) {
		return nullptr;
	}
	const UriUriA &u = *parsed.get();

	const std::string scheme = text_of(u.scheme);
	if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
		return nullptr;
	}
	std::string host = text_of(u.hostText);
	if (host.empty()) {
		return nullptr;
	}
	/* uriparser's host range leaves out an IP literal's brackets; a host text keeps them. */
	const bool literal = u.hostData.ip6 != nullptr || u.hostData.ipFuture.first != nullptr;
	if (literal) {
		host = "[" + host + "]";
	}
	const std::string port = text_of(u.portText);

	/* The path runs from the authority's end up to a query or fragment. */
	const char *authority_end =
		u.portText.first != nullptr ? u.portText.afterLast : u.hostText.afterLast + (literal ? 1 : 0);
	const std::string path(authority_end, strcspn(authority_end, "?#"));

	auto *uri = static_cast<tarq_uri *>(__ao2_alloc(sizeof(tarq_uri), uri_destructor,
		AO2_ALLOC_OPT_LOCK_NOLOCK, "uri", TARQ_LOG_POS));
	if (uri == nullptr) {
		return nullptr;
	}
	memset(uri, 0, sizeof *uri);
	uri->host = tarq_strdup(host.c_str());
	uri->port = port.empty() ? nullptr : tarq_strdup(port.c_str());
	uri->path = tarq_strdup(path.c_str());
	if (uri->host == nullptr || (!port.empty() && uri->port == nullptr) || uri->path == nullptr) {
		ao2_t_ref(uri, -1, "uri incomplete");
		return nullptr;
	}
	return uri;
}

const char *tarq_uri_host(const tarq_uri *uri)
{
	return uri != nullptr ? uri->host : nullptr;
}

const char *tarq_uri_port(const tarq_uri *uri)
{
	return uri != nullptr ? uri->port : nullptr;
}

const char *tarq_uri_path(const tarq_uri *uri)
{
	return uri != nullptr ? uri->path : nullptr;
}
