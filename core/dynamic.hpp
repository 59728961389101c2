// The dynamic forest: one row store and a fixed number of slots, slot i empty
// or a static k-d tree over exactly 2^i point indices. Points are appended like
// a binary counter (the lower slots drain into the first empty one, which is
// rebuilt), removed lazily as tombstones, and searched slot by slot with one
// result set shared by all slots.
//
// Invariants between operations:
//  - slot i is non-empty exactly when bit i of `point_count` is 1; together the
//    slots hold every index below `point_count` once, tombstones included;
//  - `tree_index[j]` is the slot holding j, or TOMBSTONE, and then `removed[j]`
//    is that slot; `removed` has no other keys;
//  - a slot without nodes is never searched and its `root_bbox` means nothing.
//
// Thread use: operations that change the forest need exclusive access; the
// searches and counters only read it and may run on many threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "failure.hpp"
#include "metric.hpp"
#include "result_set.hpp"
#include "scalar.hpp"
#include "search.hpp"
#include "tree.hpp"

namespace quarrow {

// Slots of a forest built without a point limit: 2^30 - 1 points.
inline constexpr std::size_t DEFAULT_SLOT_COUNT = 30;
// Most points one forest holds. Point indices are u32, and the k-nearest
// prefill index 4294967295 must never name a real point.
inline constexpr std::uint64_t MAX_FOREST_POINTS = 0xFFFFFFFFu;

template <Scalar T, class Metric>
struct Subtree {
    using Box = typename KdTree<T, Metric>::Box;

    std::vector<PointIndex> vind;  // empty, or exactly 2^i indices in slot i
    std::vector<Node<T>> nodes;    // over `vind` (leaf ranges index it); empty exactly when vind is
    Box root_bbox{};               // as of the last build; any-dim kinds allocate it at the first
};

template <Scalar T, class Metric>
struct DynamicKdTree {
    using scalar_type = T;
    using metric_type = Metric;
    static constexpr std::size_t fixed_dim = Metric::fixed_dim;
    using Box = typename Subtree<T, Metric>::Box;

    OwnedRows<T> rows;
    std::vector<Subtree<T, Metric>> subtrees;  // length S, fixed at construction
    std::vector<std::uint32_t> tree_index;     // one entry per index given out
    std::unordered_map<std::uint64_t, std::uint32_t> removed;
    [[no_unique_address]] std::conditional_t<fixed_dim != 0, detail::NoDim, std::size_t> stored_dim{};
    std::size_t leaf_max_size = 1;
    std::uint64_t point_count = 0;

    std::size_t dim() const noexcept {
        if constexpr (fixed_dim != 0) {
            return fixed_dim;
        } else {
            return stored_dim;
        }
    }

    // Refuses, as an internal failure, a batch of indices start..end
    // (inclusive) that add_points could not take: an index below point_count
    // that is no tombstone, new indices that do not continue at point_count,
    // a forest whose slots are full, or a forest past MAX_FOREST_POINTS.
    // Changes nothing.
    void check_batch(std::uint64_t start, std::uint64_t end) const;

    // Inserts start..end (inclusive); their rows must already be in `rows`.
    // Indices below point_count revive tombstones where they stand; new
    // indices are placed slot by slot, then every slot up to the highest one
    // that received an index is rebuilt once. Strong guarantee: a refusal or
    // std::bad_alloc leaves the forest exactly as it was.
    void add_points(std::uint64_t start, std::uint64_t end);

    // Appends values.size() / dim rows as new points n_total().. with the
    // batch check first; strong guarantee as add_points. An empty run does
    // nothing.
    void append_rows(std::span<const T> values);

    // Makes a live point a tombstone; false (nothing changed) for an index
    // never given out or removed already. No rebuild.
    bool remove_point(std::uint64_t idx);

    std::uint64_t n_total() const noexcept { return rows.values.size() / rows.dim; }
    // Live points: by the invariants, the indices given out less the tombstones.
    std::uint64_t n_active() const noexcept { return point_count - removed.size(); }
    std::uint64_t removed_len() const noexcept { return removed.size(); }
};

// Tag order: the variant index is the forest kind's tag.
using ForestVariant = std::variant<
    DynamicKdTree<float, L2Fixed<2>>, DynamicKdTree<float, L2Fixed<3>>,    // 0, 1
    DynamicKdTree<double, L2Fixed<2>>, DynamicKdTree<double, L2Fixed<3>>,  // 2, 3
    DynamicKdTree<float, L2>, DynamicKdTree<double, L2>,                   // 4, 5
    DynamicKdTree<float, L1>, DynamicKdTree<double, L1>,                   // 6, 7
    DynamicKdTree<float, L2Simple>, DynamicKdTree<double, L2Simple>>;      // 8, 9

// Slots that hold `n` >= 1 points: trunc(log2(n)) + 1, log2 taken in float64,
// so that 2^S - 1 >= n (one more slot than needed for some n >= 2^40).
inline std::size_t slot_count_for(std::uint64_t n) {
    return static_cast<std::size_t>(std::log2(static_cast<double>(n))) + 1;
}

namespace detail {

// Largest byte size of one reservation.
inline constexpr std::uint64_t MAX_RESERVATION_BYTES =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Fails with "capacity overflow" when rows * per_row items of item_size
// bytes (per_row >= 1) pass the limit; no product can wrap.
inline void check_reservation(std::uint64_t rows, std::uint64_t per_row, std::size_t item_size) {
    if (rows > MAX_RESERVATION_BYTES / item_size / per_row) internal_failure("capacity overflow");
}

}  // namespace detail

// Builds an empty forest over an empty row store (its dim set, room possibly
// reserved): S slots, no points.
template <class Forest>
class DynamicKdTreeBuilder {
public:
    using T = typename Forest::scalar_type;

    DynamicKdTreeBuilder(OwnedRows<T>&& rows, std::size_t leaf_max_size)
        : rows_(std::move(rows)), leaf_max_size_(leaf_max_size) {}

    // Slots for n >= 1 points (slot_count_for).
    DynamicKdTreeBuilder& maximum_point_count(std::uint64_t n) {
        if (n == 0) internal_failure("maximum_point_count: n must be >= 1");
        slot_count_ = slot_count_for(n);
        return *this;
    }

    // Spends the builder: its rows move into the forest.
    Forest build() {
        if (rows_.dim == 0) internal_failure("OwnedRows dimension must be > 0");
        if (leaf_max_size_ == 0) internal_failure("leaf_max_size: n must be > 0");
        // A slot's box is allocated at its first build; its size is checked now.
        detail::check_reservation(rows_.dim, 1, sizeof(Bounds<T>));
        Forest forest;
        if constexpr (Forest::fixed_dim == 0) forest.stored_dim = rows_.dim;
        forest.subtrees.resize(slot_count_);
        forest.leaf_max_size = leaf_max_size_;
        forest.rows = std::move(rows_);
        return forest;
    }

private:
    OwnedRows<T> rows_;
    std::size_t leaf_max_size_;
    std::size_t slot_count_ = DEFAULT_SLOT_COUNT;
};

// Tag of the forest kind for a metric name and a dimension: the static tree's
// tag, which numbers the kinds alike; -1 for a name other than "l2", "l1",
// "l2_simple" (byte for byte).
template <Scalar T>
int forest_tag(std::string_view metric, std::size_t dim) noexcept {
    const int tag = tree_tag<T>(metric, dim);
    return tag < static_cast<int>(std::variant_size_v<ForestVariant>) ? tag : -1;
}

namespace detail {

// The alternative `tag` of a variant, made by make(integral_constant<tag>).
template <class Variant, class Make, std::size_t... I>
Variant make_alternative(std::size_t tag, Make&& make, std::index_sequence<I...>) {
    std::optional<Variant> out;
    ((tag == I ? (out.emplace(make(std::integral_constant<std::size_t, I>{})), true) : false) || ...);
    if (!out) internal_failure("unknown forest kind " + std::to_string(tag));
    return std::move(*out);
}

}  // namespace detail

// An empty forest for a metric name ("l2", "l1", "l2_simple"), dim >= 1,
// leaf_size >= 1 and an optional capacity >= 1 (S from the capacity, else
// DEFAULT_SLOT_COUNT). A capacity reserves room for its rows without writing
// it; nothing else sized by dim is allocated. Failures: "capacity overflow"
// (a reservation or one slot's box past the signed 64-bit byte range), an
// unknown metric name, capacity 0.
template <Scalar T>
ForestVariant build_forest(std::string_view metric, std::size_t dim, std::size_t leaf_size,
                           std::optional<std::uint64_t> capacity) {
    if (dim == 0) internal_failure("OwnedRows dimension must be > 0");
    std::size_t reserve = 0;
    if (capacity) {
        detail::check_reservation(*capacity, dim, sizeof(T));
        reserve = static_cast<std::size_t>(*capacity * dim);
    }
    OwnedRows<T> rows = OwnedRows<T>::empty(dim, reserve);
    const int tag = forest_tag<T>(metric, dim);
    if (tag < 0) {
        internal_failure(
            "internal error: entered unreachable code: parse_metric only returns l2/l1/l2_simple");
    }
    auto make = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> ForestVariant {
        using Forest = std::variant_alternative_t<I, ForestVariant>;
        if constexpr (std::is_same_v<typename Forest::scalar_type, T>) {
            DynamicKdTreeBuilder<Forest> builder(std::move(rows), leaf_size);
            if (capacity) builder.maximum_point_count(*capacity);
            return ForestVariant(std::in_place_index<I>, builder.build());
        } else {
            internal_failure("forest kind does not match the scalar type");
        }
    };
    return detail::make_alternative<ForestVariant>(static_cast<std::size_t>(tag), make,
                                                   std::make_index_sequence<std::variant_size_v<ForestVariant>>{});
}

// ---- insertion and removal -------------------------------------------------------

namespace detail {

[[noreturn]] inline void not_next_index_failure(std::uint64_t idx, std::uint64_t count) {
    internal_failure(
        "add_points: index " + std::to_string(idx) +
            " is a genuinely-new point but does not equal point_count (" + std::to_string(count) +
            ") -- the add_points contract requires brand-new indices to be a contiguous append "
            "starting exactly at point_count (tree_index is indexed by the running point_count "
            "counter, not by idx); see DynamicKdTree::add_points's doc comment",
        "\n  left: " + std::to_string(idx) + "\n right: " + std::to_string(count));
}

// Slot of new point c: the number of trailing 1-bits of c.
inline std::size_t target_slot_of(std::uint64_t c) noexcept {
    return static_cast<std::size_t>(std::countr_one(c));
}

}  // namespace detail

template <Scalar T, class Metric>
void DynamicKdTree<T, Metric>::check_batch(std::uint64_t start, std::uint64_t end) const {
    if (start > end) return;
    const std::uint64_t count = point_count;
    // Indices below point_count: each must be a tombstone to revive.
    for (std::uint64_t idx = start; idx < count; ++idx) {
        if (!removed.contains(idx)) detail::not_next_index_failure(idx, count);
        if (idx == end) return;
    }
    // The rest are new: the first must be point_count, and then new point c
    // is index c.
    if (start > count) detail::not_next_index_failure(start, count);
    // First c >= count whose trailing 1-bits reach S (low S bits all set).
    const std::size_t slots = subtrees.size();
    if (slots <= 64) {
        const std::uint64_t mask = slots == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1;
        const std::uint64_t full_at = count | mask;
        if (full_at <= end && full_at <= std::max(count, MAX_FOREST_POINTS)) {
            internal_failure("add_points: point_count (" + std::to_string(full_at) +
                             ") has outgrown this forest's capacity (" + std::to_string(slots) +
                             " slots) -- construct the forest with a larger "
                             "DynamicKdTreeBuilder::maximum_point_count");
        }
    }
    if (end >= MAX_FOREST_POINTS) {
        internal_failure("add_points: index " + std::to_string(std::max(count, MAX_FOREST_POINTS)) +
                         " would take the forest past " + std::to_string(MAX_FOREST_POINTS) +
                         " points (point indices are u32)");
    }
}

namespace detail {

// The next contents of one slot while an insertion is staged. A slot that was
// empty lends its buffers (its storage is reused) and gets them back on
// failure; a slot that held points keeps them until the commit.
template <Scalar T, class Metric>
struct StagedSlot {
    std::vector<PointIndex> vind;
    std::vector<Node<T>> nodes;
    typename Subtree<T, Metric>::Box box{};
    bool lent = false;     // vind, nodes and box came from the (empty) slot
    bool current = false;  // the slot's own vind is still its contents
};

// Returns lent buffers, emptied, to their slots unless the insertion commits.
template <Scalar T, class Metric>
struct LentBuffers {
    std::span<Subtree<T, Metric>> slots;
    std::span<StagedSlot<T, Metric>> staged;
    bool committed = false;

    ~LentBuffers() {
        if (committed) return;
        for (std::size_t i = 0; i < staged.size(); ++i) {
            if (!staged[i].lent) continue;
            slots[i].vind = std::move(staged[i].vind);
            slots[i].vind.clear();
            slots[i].nodes = std::move(staged[i].nodes);
            slots[i].nodes.clear();
            slots[i].root_bbox = std::move(staged[i].box);
        }
    }
};

}  // namespace detail

// Two phases. Staging computes every rebuilt slot (placement in the order
// that decides ties, boxes, nodes) in buffers of its own and reserves
// `tree_index`; it may throw, and then the forest is as it was. The commit
// swaps the staged slots in and updates `tree_index`, `removed` and
// `point_count` without allocating.
template <Scalar T, class Metric>
void DynamicKdTree<T, Metric>::add_points(std::uint64_t start, std::uint64_t end) {
    check_batch(start, end);
    const std::uint64_t old_count = point_count;
    // Revived: [start, revive_end); new: [old_count, new_count).
    const std::uint64_t revive_end = start > end ? start : std::min(end + 1, old_count);
    const std::uint64_t new_count = start > end || end < old_count ? old_count : end + 1;
    if (new_count > old_count && rows.point_count() < new_count) index_failure(new_count - 1, rows.point_count());

    // Highest slot that receives an index (slot 0 is always rebuilt).
    std::size_t top = 0;
    for (std::uint64_t c = old_count; c < new_count; ++c) top = std::max(top, detail::target_slot_of(c));
    check_index(top, subtrees.size());

    using Staged = detail::StagedSlot<T, Metric>;
    std::vector<Staged> staged(top + 1);
    detail::LentBuffers<T, Metric> lent{std::span(subtrees).first(top + 1), staged};
    for (std::size_t i = 0; i <= top; ++i) {
        Subtree<T, Metric>& slot = subtrees[i];
        if (slot.vind.empty()) {
            staged[i].vind = std::move(slot.vind);
            staged[i].nodes = std::move(slot.nodes);
            staged[i].box = std::move(slot.root_bbox);
            staged[i].lent = true;
        } else {
            staged[i].current = true;
        }
    }

    // Placement: new point c goes to its target slot t after the contents of
    // slots 0..t-1, in slot order, each in its current order.
    for (std::uint64_t c = old_count; c < new_count; ++c) {
        const std::size_t t = detail::target_slot_of(c);
        std::vector<PointIndex>& into = staged[t].vind;
        into.reserve(std::size_t{1} << t);
        for (std::size_t i = 0; i < t; ++i) {
            Staged& from = staged[i];
            const std::vector<PointIndex>& source = from.current ? subtrees[i].vind : from.vind;
            into.insert(into.end(), source.begin(), source.end());
            from.current = false;
            from.vind.clear();
        }
        into.push_back(static_cast<PointIndex>(c));
    }

    // Rebuild every slot up to `top` that ends non-empty.
    const std::size_t d = dim();
    for (std::size_t i = 0; i <= top; ++i) {
        Staged& s = staged[i];
        if (s.current) s.vind = subtrees[i].vind;  // a revival only: rebuilt as it stands
        if (s.vind.empty()) continue;
        if constexpr (fixed_dim == 0) {
            if (s.box.size() != d) s.box.assign(d, Bounds<T>{T(0), T(0)});
        }
        const std::span<Bounds<T>> box(s.box.data(), d);
        bbox_of_indices<T>(rows, d, s.vind, box);
        s.nodes.clear();
        s.nodes.reserve(node_count_hint(s.vind.size(), leaf_max_size));
        SubtreeBuilder<T, IndexedSlice<T>> builder{IndexedSlice<T>(rows, s.vind), s.nodes, d,
                                                   leaf_max_size, 0};
        SubtreeBuilder<T, IndexedSlice<T>>::build(builder, box);
    }
    // Geometric growth: an exact reservation would copy the whole vector on
    // every single-point insertion.
    if (tree_index.capacity() < new_count) {
        tree_index.reserve(std::max(static_cast<std::size_t>(new_count), 2 * tree_index.capacity()));
    }

    // Commit: nothing below allocates or fails.
    lent.committed = true;
    for (std::uint64_t idx = start; idx < revive_end; ++idx) {
        const auto it = removed.find(idx);
        tree_index[idx] = it->second;
        removed.erase(it);
    }
    tree_index.resize(static_cast<std::size_t>(new_count), TOMBSTONE);
    for (std::uint64_t c = old_count; c < new_count; ++c) tree_index[c] = 0;  // live; slot set below
    for (std::size_t i = 0; i <= top; ++i) {
        Subtree<T, Metric>& slot = subtrees[i];
        Staged& s = staged[i];
        if (s.vind.empty()) {
            // Drained or still empty: the slot keeps (or gets back) its storage.
            if (s.lent) {
                slot.vind = std::move(s.vind);
                slot.nodes = std::move(s.nodes);
                slot.root_bbox = std::move(s.box);
            }
            slot.vind.clear();
            slot.nodes.clear();
            continue;
        }
        std::swap(slot.vind, s.vind);
        std::swap(slot.nodes, s.nodes);
        std::swap(slot.root_bbox, s.box);
        const auto slot_number = static_cast<std::uint32_t>(i);
        for (const PointIndex j : slot.vind) {
            if (tree_index[j] == TOMBSTONE) {
                removed.find(j)->second = slot_number;
            } else {
                tree_index[j] = slot_number;
            }
        }
    }
    point_count = new_count;
}

template <Scalar T, class Metric>
void DynamicKdTree<T, Metric>::append_rows(std::span<const T> values) {
    const std::uint64_t m = values.size() / rows.dim;
    const std::uint64_t start = n_total();
    if (m > 0) check_batch(start, start + m - 1);
    const std::size_t old_size = rows.values.size();
    rows.push_rows(values);
    if (m == 0) return;
    try {
        add_points(start, start + m - 1);
    } catch (...) {
        rows.values.resize(old_size);
        throw;
    }
}

template <Scalar T, class Metric>
bool DynamicKdTree<T, Metric>::remove_point(std::uint64_t idx) {
    if (idx >= point_count) return false;
    check_index(idx, tree_index.size());
    const std::uint32_t slot = tree_index[idx];
    if (slot == TOMBSTONE) return false;
    removed.emplace(idx, slot);
    tree_index[idx] = TOMBSTONE;
    return true;
}

// ---- searches ----------------------------------------------------------------------

namespace detail {

template <Scalar T, class Metric>
TreeView<T, RowsByPointIndex> view_of_slot(const DynamicKdTree<T, Metric>& forest,
                                           const Subtree<T, Metric>& slot) {
    return TreeView<T, RowsByPointIndex>{forest.rows, slot.nodes, slot.vind,
                       std::span<const Bounds<T>>(slot.root_bbox.data(), slot.root_bbox.size()),
                       forest.dim()};
}

// Searches every slot with nodes, lowest first, into one set. One dists
// buffer per call, seeded anew by each slot's search (none on the heap for
// the fixed-dimension kinds and up to detail::INLINE_DISTS dimensions).
template <Scalar T, class Metric, class Set, class Filter>
void search_slots_with(const DynamicKdTree<T, Metric>& forest, Set& set, std::span<const T> query,
                       float eps, Filter filter) {
    const std::size_t dim = forest.dim();
    DistsBuffer<T, Metric::fixed_dim> buffer(dim);
    const std::span<T> dists(buffer.data(), dim);
    for (const Subtree<T, Metric>& slot : forest.subtrees) {
        if (slot.nodes.empty()) continue;
        search_from_root<Metric>(view_of_slot(forest, slot), set, query, eps, filter, dists);
    }
}

// Without tombstones (no key in `removed`, so no tree_index entry is the
// tombstone) every point is live and the leaves skip the lookup.
template <Scalar T, class Metric, class Set>
void search_slots(const DynamicKdTree<T, Metric>& forest, Set& set, std::span<const T> query, float eps) {
    if (forest.removed.empty()) {
        search_slots_with(forest, set, query, eps, AllPoints{});
    } else {
        search_slots_with(forest, set, query, eps, LivePoints{forest.tree_index});
    }
}

}  // namespace detail

// One row of a k-nearest query over the forest's live points: the j <= k
// best go to slots 0..j-1 in ascending distance (ties: lower slot first, then
// traversal order), the other slots keep the caller's prefill. A float32
// forest rounds the radius to float32.
template <Scalar T, class Metric>
void forest_knn_row(const KnnRowParams<DynamicKdTree<T, Metric>>& params,
                    std::type_identity_t<std::span<const T>> query, std::span<PointIndex> out_indices,
                    std::type_identity_t<std::span<T>> out_dists) {
    if (out_indices.size() != out_dists.size()) [[unlikely]] {
        detail::slot_length_failure(params.r ? "rknn_search" : "knn_search", out_indices.size(),
                                    out_dists.size());
    }
    if (params.r) {
        RknnSet<T> set(out_indices, out_dists, to_scalar<T>(*params.r));
        detail::search_slots(params.tree, set, query, params.eps);
    } else {
        KnnSet<T> set(out_indices, out_dists);
        detail::search_slots(params.tree, set, query, params.eps);
    }
}

// One row of a radius query over the forest's live points, appended to the
// set's hits: ascending by distance when `sorted` (equal distances in slot
// order, then traversal order), else in slot and traversal order.
template <Scalar T, class Metric>
void forest_radius_row(const DynamicKdTree<T, Metric>& forest, RadiusSet<T>& set,
                       std::type_identity_t<std::span<const T>> query, float eps, bool sorted) {
    detail::search_slots(forest, set, query, eps);
    // One stable sort at the end orders the hits exactly as a sort after each
    // slot would, with one sort per row instead of one per slot.
    if (sorted) sort_hits(set.hits);
}

}  // namespace quarrow
