#pragma once
// The plain-HTTP/1.1 exchange (http1_exchange.h) as a kind of the client's: it takes the
// requests parse_plain_url accepts whose headers can go out as they stand, unless
// ClientOptions::own_http1_client is off or a proxy variable applies to plain HTTP; a
// connection pool per io_context; a redirect to a target it leaves goes on through curl.

#include <memory>

#include "backend/exchange_kind.h"

namespace kestorin::http::detail {

std::unique_ptr<ExchangeKind> make_http1_kind(const KindSetup& setup);

}  // namespace kestorin::http::detail
