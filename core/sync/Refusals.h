// Kept so that the engine's files include the one way a failure is told from where they always
// did; it lives in core/run/Refusals.h, below the remote operations that use it too.
#pragma once

#include "core/run/Refusals.h"
