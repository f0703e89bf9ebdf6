// The HTTP answer of a scrape: the registry in the text exposition,
// gzip-compressed when "Accept-Encoding" allows it. The text format is the
// only one offered, whatever "Accept" asks for. A gathering failure
// answers 500 with its text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/http/message.h"
#include "base/result.h"
#include "front/prometheus/registry.h"

namespace brindlow::api::prometheus {

// True when an "Accept-Encoding" value accepts gzip: "gzip" or "*" listed
// with a quality above 0 (an explicit "gzip" entry decides over "*").
bool AcceptsGzip(std::string_view accept_encoding);

// The gzip member of data.
Result<std::string> Gzip(std::string_view data);

HandlerPtr ExpositionHandler(std::shared_ptr<front::prometheus::Registry> registry);

}  // namespace brindlow::api::prometheus
