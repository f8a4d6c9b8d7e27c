// How a data list turns a rebuild into the generation it answers, the one
// rule every list of the module follows:
//
//  - a rebuild that succeeds answers a generation the list never answered
//    before, even when rebuilds failed in between: an instance cache built
//    at some generation is never taken for current after a failure;
//  - a rebuild that fails, or throws (out of memory half-way), answers 0
//    and drops what it had half built;
//  - a list built from other lists rebuilds whenever one of its sources
//    answers a generation other than the one it was last built from, so it
//    never shows its sources' data from before their last rebuild.
//
// The helpers take no lock: the list's own lock is held by the caller (the
// provider frame takes it), and a source's lock is taken by the list around
// that source's refresh.
#pragma once

#include <exception>
#include <utility>

#include "compat/com/types.h"
#include "zxwmisys/framework/provider/data_list.h"

namespace zx::provider {

class ListGeneration {
 public:
  // `initial` is what the list answers before its first rebuild.
  explicit ListGeneration(LONG initial = 0) : current_(initial), last_handed_out_(initial) {}

  // What the list answers now: the generation of its last successful
  // rebuild, 0 after a failed one, `initial` before any.
  LONG Current() const { return current_; }

  // Runs `rebuild` (returns true when the list is usable) as the list's
  // next rebuild and answers the generation that results. When `rebuild`
  // throws, `discard` empties what it left; it must not throw.
  template <class RebuildStep, class DiscardStep>
  LONG Rebuild(RebuildStep&& rebuild, DiscardStep&& discard) noexcept {
    const LONG next = NextGeneration(last_handed_out_);
    last_handed_out_ = next;
    bool usable = false;
    try {
      usable = std::forward<RebuildStep>(rebuild)();
    } catch (const std::exception&) {
      std::forward<DiscardStep>(discard)();
      usable = false;
    }
    current_ = usable ? next : 0;
    return current_;
  }

  // Marks the list unusable without a rebuild (0), keeping the count of
  // generations handed out.
  void Fail() { current_ = 0; }

 private:
  LONG current_;
  LONG last_handed_out_;
};

// The generation of one source a list was last built from. The list
// refreshes the source with the source's lock held, and keeps holding it
// while it rebuilds from the source's items.
class SourceGeneration {
 public:
  // Whether a source that now answers `generation` moved since the list
  // was last built from it. A source answering 0 has nothing to build from
  // and never counts as moved.
  bool Moved(LONG generation) const { return generation != 0 && generation != built_from_; }
  // After a rebuild from the source at `generation`: a successful one
  // remembers it, a failed one forgets it so that the next refresh tries
  // again.
  void Rebuilt(LONG generation, bool succeeded) { built_from_ = succeeded ? generation : 0; }
  // Forgets the source's generation, so that the next refresh rebuilds.
  void Forget() { built_from_ = 0; }

 private:
  LONG built_from_ = 0;
};

}  // namespace zx::provider
