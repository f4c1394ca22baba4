#include "cholesky/tokens.h"

#include <mutex>

#include "cholesky/numeric.h"
#include "cholesky/prefix.h"
#include "common/bytes.h"
#include "common/fnv1a.h"
#include "common/token_registry.h"

namespace morvane::chol {

namespace {

// Heap-held and never destroyed: XLA threads may still be inside a handler
// while the process tears down its statics.
TokenRegistry<CholPattern*>& registry() {
  static auto* reg = new TokenRegistry<CholPattern*>;
  return *reg;
}

int64_t identity_of(const CholPattern& p) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(&p));
}

bool slot_holds(const FactorSlot& slot, uint64_t hash, const double* ax,
                size_t count) {
  return slot.values_hash == hash && slot.values.size() == count &&
         same_bytes(slot.values.data(), ax, 8 * count);
}

}  // namespace

// The first slot from `from` on holding these values. Caller holds
// p.slots_mutex.
FactorSlot* find_slot(CholPattern& p, size_t from, uint64_t hash, const double* words,
                      size_t count, int64_t& index) {
  for (size_t k = from; k < p.slots.size(); ++k) {
    if (slot_holds(p.slots[k], hash, words, count)) {
      index = static_cast<int64_t>(k);
      return &p.slots[k];
    }
  }
  return nullptr;
}

template <typename T>
StatusOr<FactorSlot*> hold_factor(CholPattern& p, WorkingFactor& w, const T* ax,
                                  int64_t& index) {
  const auto* words = reinterpret_cast<const double*>(ax);
  const size_t count = doubles_per<T> * static_cast<size_t>(p.nnz());
  uint64_t hash = fnv1a_words(words, 8 * count, kFnvOffsetBasis);
  size_t seen;
  {
    std::lock_guard<std::mutex> guard(p.slots_mutex);
    if (FactorSlot* held = find_slot(p, 0, hash, words, count, index)) return held;
    seen = p.slots.size();
  }
  MORVANE_RETURN_IF_ERROR(factorize(p, w, ax));
  FactorPtr copy(cholmod_copy_factor(w.L.get(), common()));
  if (!copy) {
    return Status::Internal(
        numbered(kPrefix("cholmod_copy_factor failed (status "), common()->status, ")"));
  }
  FactorSlot slot;
  slot.values_hash = hash;
  slot.values.assign(words, words + count);
  slot.factor = std::move(copy);
  slot.logdet = w.logdet;
  std::lock_guard<std::mutex> guard(p.slots_mutex);
  // Another thread may have held the same values meanwhile: one slot per
  // value set, so that the same values always give the same token.
  if (FactorSlot* held = find_slot(p, seen, hash, words, count, index)) return held;
  index = static_cast<int64_t>(p.slots.size());
  p.slots.push_back(std::move(slot));
  return &p.slots.back();
}

template StatusOr<FactorSlot*> hold_factor(CholPattern&, WorkingFactor&, const double*,
                                           int64_t&);
template StatusOr<FactorSlot*> hold_factor(CholPattern&, WorkingFactor&, const complex128*,
                                           int64_t&);

int64_t register_pattern(CholPattern& p) {
  const int64_t id = identity_of(p);
  registry().insert(id, &p);
  return id;
}

StatusOr<HeldSlot> resolve_token(const int64_t token[2]) {
  if (token[0] == 0 || token[1] < 0) return kPrefix.invalid("invalid factor token (empty)");
  std::optional<CholPattern*> found = registry().find(token[0]);
  if (!found) return kPrefix.invalid("stale factor token (pattern cleared)");
  CholPattern* p = *found;
  std::lock_guard<std::mutex> guard(p->slots_mutex);
  if (static_cast<uint64_t>(token[1]) >= p->slots.size()) {
    return kPrefix.invalid("stale factor token (slot out of range)");
  }
  return HeldSlot{p, &p->slots[static_cast<size_t>(token[1])]};
}

void clear_token_registry() { registry().clear(); }

void trim_slots(uint64_t size) {
  for_each_pattern([size](CholPattern& p) {
    if (p.slots.size() > size) p.slots.resize(static_cast<size_t>(size));
  });
}

}  // namespace morvane::chol
