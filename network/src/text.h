#pragma once
// Unicode checks shared by the proxy address rules and the connect path;
// the same rules serve the credential store, hence they live in common.

#include "common/unicode_text.h"

namespace network::text {

using common::text::decode_utf8;
using common::text::is_clean_host;
using common::text::is_control;
using common::text::is_white_space;

}  // namespace network::text
