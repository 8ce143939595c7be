#pragma once
// The entry of the SSL-interception host list; its JSON form is the record's own.

#include "models/sources.h"

namespace corvane::state {

using models::SslHost;
using models::SslTargetType;

}  // namespace corvane::state
