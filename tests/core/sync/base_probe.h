// The seam of the engine tests below the item run: a pass with no walk of its own whose shared
// operations (state keys, per-entry jobs, folder creation, name checks) a test calls directly.
#pragma once

#include "core/sync/PassContext.h"

namespace engine_test {

using BaseProbe = KVO_Core::PassContext;

}  // namespace engine_test
