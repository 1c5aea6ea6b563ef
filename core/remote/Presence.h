// Whether a folder stands at a path, telling a failure from an answer.
#pragma once

namespace KVO_Core {

enum class Presence { Absent, Present, Unknown };

}  // namespace KVO_Core
