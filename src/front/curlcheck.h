#pragma once

#include <string_view>

#include "vellix/error.h"

namespace vellix {

// Sets, on a scratch handle, each libcurl option whose refusal by an older or
// differently built libcurl would change without a word what the client does: which
// protocols it speaks and follows (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR),
// when it sees a request go out (CURLOPT_PREREQFUNCTION) and that it may leave at once
// (CURLOPT_QUICK_EXIT). The first one refused is an error naming it, the libcurl in
// use and the one needed. Run once, before the first request. Tests name an option in
// `refuseForTesting` to see it refused.
Error checkCurlOptions(std::string_view refuseForTesting = {});

}  // namespace vellix
