#pragma once
// GET /dashboard: one page, built into the binary, that polls /stats and draws what stays
// local. It loads nothing else: its policy lets it run only its own inline style and
// script and fetch only from this origin.

#include <string>

#include "transport/http_types.h"

namespace kestorin {

// The Content-Security-Policy of the page.
const std::string& dashboard_security_policy();

transport::Response dashboard_response();

}  // namespace kestorin
