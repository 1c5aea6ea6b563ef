// A GET of a file into a local file. One request, as a plain download; an answer of
// 64 MiB or more that offers byte ranges and names a strong ETag is cut after its first piece,
// and the other pieces come at once in ranged requests that ask for that same ETag, so that no
// piece of another version of the file joins them. Without a rate cap only: the cap is one
// transfer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/cloud/http/Request.h"

namespace KVO_Core::http {

// Makes a GET of the file (address and authentication) on the calling thread.
using MakeGet = std::function<std::unique_ptr<Request>()>;

struct Downloaded {
  // A stop request ended the download.
  bool stopped = false;
  // The server's modification time, when it named one.
  std::optional<std::int64_t> time;
};

// Writes the answer to `local` (made or emptied). An error status of the first request is
// thrown as by Request::fail; a piece that fails, or that does not hold exactly the bytes it
// asked for, fails the whole download likewise. Throws Error file_info_write_error when the
// local file cannot be written.
Downloaded download_file(MakeGet const& make, std::filesystem::path const& local);

}  // namespace KVO_Core::http
