#include "net/fetch.hpp"

namespace velmora::net {

Result<ResponseHead> fetch(std::string_view, BodySink&, const FetchOptions&) { return fail("fetch is not built yet"); }
Result<Document> fetch_document(std::string_view, const FetchOptions&, std::uint64_t) { return fail("fetch is not built yet"); }
std::string decode_text(std::string_view body, std::string_view) { return std::string(body); }

}  // namespace velmora::net
