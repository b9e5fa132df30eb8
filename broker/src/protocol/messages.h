#pragma once
// The pipe messages: requests, responses and the records they carry.

#include "protocol/records.h"   // IWYU pragma: export
#include "protocol/request.h"   // IWYU pragma: export
#include "protocol/response.h"  // IWYU pragma: export
