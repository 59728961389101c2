"""Build a k-d tree over random points and ask it for nearest neighbours, then grow a
DynamicKDTree, remove a point from it and query it."""
import numpy as np

import quarrow

rng = np.random.default_rng(0)
points = rng.random((100_000, 3))
tree = quarrow.KDTree(points, leaf_size=10)

queries = rng.random((5, 3))
dist, idx = tree.query(queries, k=3, workers=-1)
print(f"tree: n={tree.n}, dim={tree.dim}, dtype={tree.dtype}, metric={tree.metric}")
for q, d, i in zip(queries, dist, idx):
    print(f"query {np.round(q, 3)} -> nearest {i.tolist()} at squared distances {np.round(d, 6).tolist()}")

ids, dists = tree.query_radius(queries[:1], r=0.001)
print(f"{len(ids[0])} points within squared distance 0.001 of the first query")
inside = tree.query_box(np.array([0.0, 0.0, 0.0]), np.array([0.1, 0.1, 0.1]))
print(f"{len(inside)} points inside the box [0, 0.1]^3")

# A DynamicKDTree grows as points arrive and forgets removed ones.
forest = quarrow.DynamicKDTree(3, dtype="float64", leaf_size=10)
start, end = forest.add_points(points[:1000])  # a batch: indices start..end-1
print(f"added a batch as indices [{start}, {end}), then one point as index {forest.add_points(points[1000])[0]}")
forest.remove_point(0)
dist, idx = forest.query(points[0], k=3)
print(f"forest: n_total={forest.n_total}, n_active={forest.n_active}, removed_len={forest.removed_len}")
print(f"nearest live points to removed point 0: {idx.tolist()} at squared distances {np.round(dist, 6).tolist()}")
