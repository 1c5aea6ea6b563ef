// A copy that a file job decided and checked, handed on to the copy pipeline as a value: the
// pair's transfer with what its checks found, and the paths and sizes that staging, publishing
// and the pair's record need. It holds nothing of the walk, so it stays valid after the walk has
// left the pair's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sync/decide/PlannedAction.h"
#include "core/sync/transfer/FileTransfer.h"

namespace KVO_Core {

struct HandedCopy {
  explicit HandedCopy(FileTransfer pair_transfer) : transfer(std::move(pair_transfer)) {}

  // On a worker: reads, stages and verifies. Touches no state, report or destination name, and
  // throws nothing.
  void stage();
  // The state entry this copy records or replaces may have this size: a rename guess among
  // entries of that size must wait for it.
  bool touches_size(std::uint64_t size) const;
  // After stage on a worker: the worker could not reach a side that the walk's thread may reach
  // on its own session (a server that takes few connections). The copy is then staged again on
  // the walk's thread, what the worker logged and reported is dropped, and later copies are made
  // there too.
  bool stage_again_here() const;
  // On the walk's thread, in the place of publication, once an earlier copy gave the pass up: a
  // copy that has not changed its destination ends without a word and leaves it as it was;
  // false for one that has (a store that places its own writes), which is published.
  bool withdraw();

  PlannedAction action = PlannedAction::CopyToTarget;
  std::wstring key;  // the pair's state key
  std::wstring source;
  std::wstring target;
  // The pair's paths as its error lines name them.
  std::wstring source_text;
  std::wstring target_text;
  std::wstring from;
  std::wstring to;
  std::uint64_t bytes = 0;
  bool to_source = false;
  bool moves = false;          // the source goes once it is copied
  bool either_remote = false;  // a side of the pair is remote
  std::uint64_t copied_size = 0;
  bool records_candidate = true;  // the entry this copy records may be taken for a rename
  std::optional<std::uint64_t> remembered_size;
  // The name the old remote destination takes as a generation, found before the copy was handed
  // on; the upload moves it there once complete.
  std::optional<std::wstring> generation;
  FileTransfer transfer;
  StagedFile staged;
};

}  // namespace KVO_Core
