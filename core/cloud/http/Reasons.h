// The failure reasons of the web stores' transport results and HTTP error statuses.
#pragma once

#include <string>

#include "utilities/FailureReasons.h"

namespace KVO_Core::http {

// The failure reason of a libcurl result code.
Utilities::FilesystemUtil::FileInfoResult transport_reason(int code);
// The failure reason of an HTTP error status; the answer only tells a full store apart.
Utilities::FilesystemUtil::FileInfoResult reason_of(long status, std::string const& answer);

}  // namespace KVO_Core::http
